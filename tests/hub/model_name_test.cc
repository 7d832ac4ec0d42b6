// How a hub name is written and told from a path.
#include "hub/model_name.h"

#include <gtest/gtest.h>

namespace {

TEST(ModelName, ValidNamesGiveTheirRepositoryAndRevision) {
  const struct {
    const char* text;
    const char* repo_id;
    const char* revision;
    bool commit;
  } cases[] = {
      {"hf:facebook/wav2vec2-base-960h", "facebook/wav2vec2-base-960h", "main", false},
      {"hf://facebook/wav2vec2-base-960h", "facebook/wav2vec2-base-960h", "main", false},
      // A pull request's branch keeps its slashes: the revision is everything after '@'.
      {"hf:facebook/wav2vec2-large-960h-lv60-self@refs/pr/5",
       "facebook/wav2vec2-large-960h-lv60-self", "refs/pr/5", false},
      {"hf:facebook/wav2vec2-base-960h@22aad52d435eb6dbaf354bdad9b0da84ce7d6156",
       "facebook/wav2vec2-base-960h", "22aad52d435eb6dbaf354bdad9b0da84ce7d6156", true},
      // The hub's SHA-256 repositories name commits with 64 digits.
      {"hf:org/name@aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "org/name",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
      // Upper-case hexadecimal is a branch's name to the hub, not a commit.
      {"hf:org/name@22AAD52D435EB6DBAF354BDAD9B0DA84CE7D6156", "org/name",
       "22AAD52D435EB6DBAF354BDAD9B0DA84CE7D6156", false},
      {"hf:gpt2", "gpt2", "main", false},  // the hub's oldest repositories have no organisation
      {"hf:my_org/model.v2@release-1.0", "my_org/model.v2", "release-1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    hub_model_name name;
    std::string error;
    ASSERT_TRUE(is_hub_model_name(c.text));
    ASSERT_TRUE(parse_model_name(c.text, &name, &error)) << error;
    EXPECT_EQ(name.repo_id, c.repo_id);
    EXPECT_EQ(name.revision, c.revision);
    EXPECT_EQ(is_commit_hash(name.revision), c.commit);
  }
}

TEST(ModelName, PathsAreNeverNames) {
  // Whatever exists on disk: without the prefix, text is a path.
  const char* paths[] = {
      "facebook/wav2vec2-base-960h", "models/x", "./hf:facebook/model", "/srv/models/wav2vec2",
      "HF:facebook/model",           "hf",       "models/en-us.bin"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(is_hub_model_name(path));
    hub_model_name name;
    name.repo_id = "untouched";
    std::string error;
    EXPECT_FALSE(parse_model_name(path, &name, &error));
    EXPECT_NE(error.find("begin with 'hf:'"), std::string::npos) << error;
    EXPECT_EQ(name.repo_id, "untouched");
  }
}

TEST(ModelName, MalformedNamesAreRefusedWithTheReason) {
  const struct {
    const char* text;
    const char* reason;  // a part of the error
  } cases[] = {
      {"hf:", "missing"},
      {"hf:org/", "is not org/name"},
      {"hf:/name", "is not org/name"},
      {"hf:a/b/c", "is not org/name"},  // a file inside a repository is not a model name
      {"hf:org/-name", "is not org/name"},
      {"hf:org/na me", "is not org/name"},
      {"hf:org--x/name", "'--' or '..'"},  // its cache folder would read as another repository's
      {"hf:org/na..me", "'--' or '..'"},
      {"hf:org/name.git", "'.git'"},
      {"hf:org/name@", "empty"},
      {"hf:org/name@refs//5", "empty part"},
      {"hf:org/name@../../etc", "beginning with '.'"},  // refs/<revision> stays in the cache
      {"hf:org/name@refs/pr/5/", "empty part"},
      {"hf:org/name@a b", "character ' '"},
      {"hf:org/name@v1..2", "'..'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    hub_model_name name;
    std::string error;
    EXPECT_TRUE(is_hub_model_name(c.text));
    EXPECT_FALSE(parse_model_name(c.text, &name, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  std::string long_name = "hf:org/" + std::string(100, 'n');
  hub_model_name name;
  EXPECT_FALSE(parse_model_name(long_name, &name));
}

TEST(ModelName, WrittenBackAsItIsParsed) {
  const char* texts[] = {"hf:facebook/wav2vec2-base-960h", "hf:org/name@refs/pr/5",
                         "hf:org/name@22aad52d435eb6dbaf354bdad9b0da84ce7d6156"};
  for (const char* text : texts) {
    hub_model_name name;
    ASSERT_TRUE(parse_model_name(text, &name));
    EXPECT_EQ(model_name_text(name), text);
  }
  hub_model_name main_branch;
  ASSERT_TRUE(parse_model_name("hf:org/name@main", &main_branch));
  EXPECT_EQ(model_name_text(main_branch), "hf:org/name");
}

}  // namespace
