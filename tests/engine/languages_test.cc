// Language codes and names of the C interface.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/velmora.h"

namespace {

TEST(Languages, CodesAndNamesMeetInOneId) {
  struct {
    // Rows with four entries have no null at the end, so the loop over them goes by the array size
    // and skips nulls.
    const char* codes[4];  // codes and names that must give the same id; null ends the list
    const char* name;
  } cases[] = {
      {{"en", "eng", "english", nullptr}, "english"},
      {{"de", "deu", "ger", "german"}, "german"},
      {{"fr", "fra", "fre", "french"}, "french"},
      {{"zh", "zho", "chi", "chinese"}, "chinese"},
      {{"es", "spa", "spanish", nullptr}, "spanish"},
      {{"ja", "jpn", nullptr, nullptr}, "japanese"},
      {{"nl", "nld", "dut", nullptr}, "dutch"},
      {{"haw", "hawaiian", nullptr, nullptr}, "hawaiian"},
      {{"yue", nullptr, nullptr, nullptr}, "cantonese"},
      {{"jw", "jv", "jav", nullptr}, "javanese"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first code sets the id that the others in the row must give. It has to be valid before
    // it is used to look up the name.
    const int id = velmora_lang_id(c.codes[0]);
    ASSERT_GE(id, 0);
    EXPECT_STREQ(c.name, velmora_lang_str_full(id));
    for (const char* code : c.codes) {
      if (code != nullptr) {
        EXPECT_EQ(id, velmora_lang_id(code)) << code;
      }
    }
  }
}

TEST(Languages, UnknownCodesAndIds) {
  // Only whole, exact codes and names match: other case, a trailing blank or the beginning of a
  // name is refused. "auto" is accepted as a language_code for detection but has no id of its own.
  for (const char* code : {"", "xx", "EN", "en ", "auto", "engl", "e"}) {
    EXPECT_EQ(-1, velmora_lang_id(code)) << "'" << code << "'";
  }
  EXPECT_EQ(-1, velmora_lang_id(nullptr));
  EXPECT_EQ(nullptr, velmora_lang_str_full(-1));
  EXPECT_EQ(nullptr, velmora_lang_str_full(100000));
}

TEST(Languages, IdsAreDenseAndNamesDistinct) {
  std::set<std::string> names;
  int id = 0;
  // Ids start at 0 and the loop stops at the first one without a name, so id ends up as the number
  // of languages found without a gap.
  for (; velmora_lang_str_full(id) != nullptr; ++id) {
    // insert() reports false in second when the name is already there, which shows two ids sharing
    // one name.
    EXPECT_TRUE(names.insert(velmora_lang_str_full(id)).second) << velmora_lang_str_full(id);
    EXPECT_EQ(id, velmora_lang_id(velmora_lang_str_full(id)));
  }
  EXPECT_GE(id, 90) << "the world's major languages";
}

}  // namespace
