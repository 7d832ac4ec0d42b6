/*
 * Recognises, checks and prints model names of the form hf:org/name@revision. parse_model_name
 * splits the text and passes the halves to valid_repo_id and valid_revision, which state the first
 * rule that was broken. The rules matter beyond the hub's own, because both halves later become
 * folder and file names in the cache.
 */
#include "hub/model_name.h"

#include <cctype>

namespace {

const char kPrefix[] = "hf:";

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Lets callers that want just the yes or no pass a null error.
void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// One part of a repository id: the hub's own rule, [\w.-]+ beginning and ending with \w.
bool valid_repo_part(const std::string& part) {
  if (part.empty() || !word_char(part.front()) || !word_char(part.back())) return false;
  for (char c : part) {
    if (!word_char(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// True for empty text too; is_commit_hash relies on its length test to rule that out.
bool lower_hex(const std::string& text) {
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool is_hub_model_name(const std::string& text) { return text.rfind(kPrefix, 0) == 0; }

// Capital hex digits do not count, so such a revision is handled like a branch or tag name and
// looked up under refs/.
bool is_commit_hash(const std::string& revision) {
  return (revision.size() == 40 || revision.size() == 64) && lower_hex(revision);
}

bool valid_repo_id(const std::string& repo_id, std::string* error) {
  const std::string quoted = "'" + repo_id + "'";
  if (repo_id.empty()) {
    set_error(error, "the repository is missing (write hf:org/name)");
    return false;
  }
  if (repo_id.size() > 96) {
    set_error(error, "the repository " + quoted + " is longer than 96 characters");
    return false;
  }
  // The cache folder writes '/' as "--", so with this allowed "a--b/c" and "a/b--c" would share
  // the folder models--a--b--c.
  if (repo_id.find("--") != std::string::npos || repo_id.find("..") != std::string::npos) {
    set_error(error, "the repository " + quoted + " has '--' or '..', which the hub refuses");
    return false;
  }
  // The length test comes first because size() - 4 would wrap round for a shorter name.
  if (repo_id.size() >= 4 && repo_id.compare(repo_id.size() - 4, 4, ".git") == 0) {
    set_error(error, "the repository " + quoted + " ends in '.git'");
    return false;
  }
  const size_t slash = repo_id.find('/');
  // Splits at the first slash. In "a/b/c" the second part is "b/c", whose slash is refused, so
  // more than one slash fails; "/name" fails on its empty first part.
  const bool ok = slash == std::string::npos ? valid_repo_part(repo_id)
                                             : valid_repo_part(repo_id.substr(0, slash)) &&
                                                   valid_repo_part(repo_id.substr(slash + 1));
  if (!ok) {
    set_error(error,
              "the repository " + quoted + " is not org/name of letters, digits, '_', '-' and '.'");
    return false;
  }
  return true;
}

bool valid_revision(const std::string& revision, std::string* error) {
  const std::string quoted = "'" + revision + "'";
  if (revision.empty()) {
    set_error(error, "the revision after '@' is empty");
    return false;
  }
  if (revision.size() > 255) {
    set_error(error, "the revision " + quoted + " is longer than 255 characters");
    return false;
  }
  // Each part becomes a folder or file name under the cache's refs/: nothing that could climb
  // out of it or hide there.
  size_t start = 0;
  while (true) {
    const size_t slash = revision.find('/', start);
    const std::string part =
        revision.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // The leading dot covers "." and ".." as well as hidden names.
    if (part.empty() || part[0] == '.') {
      set_error(error, "the revision " + quoted + " has an empty part or one beginning with '.'");
      return false;
    }
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' &&
          c != '+') {
        set_error(error, "the revision " + quoted + " has the character '" + std::string(1, c) +
                             "' (allowed: letters, digits, '._+-' and '/')");
        return false;
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // The loop catches ".." only at the start of a part; this also refuses "v1..v2".
  if (revision.find("..") != std::string::npos) {
    set_error(error, "the revision " + quoted + " has '..'");
    return false;
  }
  return true;
}

bool parse_model_name(const std::string& text, hub_model_name* name, std::string* error) {
  if (!is_hub_model_name(text)) {
    set_error(error, "'" + text + "' is not a hub name: those begin with 'hf:'");
    return false;
  }
  std::string rest = text.substr(sizeof(kPrefix) - 1);
  if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
  // Filled apart from *name, so a failed parse leaves the caller's value as it was.
  hub_model_name parsed;
  const size_t at = rest.find('@');
  parsed.repo_id = rest.substr(0, at);
  // Without '@' the revision keeps the default of hub_model_name. "hf:org/name@" sets it to empty
  // text, which valid_revision refuses.
  if (at != std::string::npos) parsed.revision = rest.substr(at + 1);
  std::string why;
  // The revision is not checked once the repository has failed, so why holds the first problem.
  if (!valid_repo_id(parsed.repo_id, &why) || !valid_revision(parsed.revision, &why)) {
    set_error(error, "'" + text + "' is not a valid hub name: " + why);
    return false;
  }
  *name = parsed;
  return true;
}

std::string model_name_text(const hub_model_name& name) {
  std::string text = kPrefix + name.repo_id;
  if (name.revision != "main") text += "@" + name.revision;
  return text;
}
