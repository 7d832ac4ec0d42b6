// How a model on the Hugging Face hub is named wherever a model folder's path is also taken
// (the server's -m and /load, velmora-fetch), and how that name is told from a path.
//
// A hub name begins with `hf:`; the rest is the repository, then optionally `@` and a revision:
//
//     hf:facebook/wav2vec2-base-960h                          the branch main
//     hf:facebook/wav2vec2-large-960h-lv60-self@refs/pr/5     a pull request's branch
//     hf:facebook/wav2vec2-base-960h@22aad52d435eb6dbaf354bdad9b0da84ce7d6156   one commit
//
// `hf://` is the same prefix (the hub's own file-system addresses begin so). Any other text is a
// path, whether or not something of that name exists: `facebook/wav2vec2-base-960h` and
// `models/x` are relative paths, never repositories, so that neither a typing slip nor a folder
// that happens to be missing turns a path into a download. A folder whose name really begins
// with `hf:` is written `./hf:...`. Text that begins with `hf:` but is not a valid name is an
// error, never a path.
//
// All functions here keep no state and may run on any thread.
#ifndef VELMORA_HUB_MODEL_NAME_H_
#define VELMORA_HUB_MODEL_NAME_H_

#include <string>

struct hub_model_name {
  // The repository: `org/name` (or a bare `name`, as the hub's oldest models are), each part
  // of letters, digits, `_`, `-` and `.`, beginning and ending with a letter, digit or `_`,
  // with no `--` or `..` (which would make its cache folder's name ambiguous), at most 96
  // characters, not ending in `.git`.
  std::string repo_id;
  // A branch or tag (`main`, `refs/pr/5`: parts of letters, digits and `._+-`, joined by `/`,
  // none empty nor beginning with `.`), or a commit: 40 (or, for the hub's SHA-256
  // repositories, 64) lowercase hexadecimal digits.
  std::string revision = "main";
};

// Whether text is meant as a hub name: it begins with `hf:`. Says nothing of its validity.
bool is_hub_model_name(const std::string& text);

// Parses a hub name (`hf:org/name[@revision]`, as above) into name. Returns false when text
// does not begin with `hf:` or is not a valid name, with the reason in *error (when error is
// not null); name is then unchanged.
bool parse_model_name(const std::string& text, hub_model_name* name, std::string* error = nullptr);

// The name as it is written: `hf:org/name`, with `@revision` unless the revision is main.
std::string model_name_text(const hub_model_name& name);

// Whether revision names one commit (40 or 64 lowercase hexadecimal digits) rather than a
// branch or tag.
bool is_commit_hash(const std::string& revision);

// Whether repo_id and revision satisfy the rules above; false with the reason in *error.
bool valid_repo_id(const std::string& repo_id, std::string* error);
bool valid_revision(const std::string& revision, std::string* error);

#endif  // VELMORA_HUB_MODEL_NAME_H_
