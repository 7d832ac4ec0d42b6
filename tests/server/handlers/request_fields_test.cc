// Form fields of an inference request: conversions, their error texts, and which settings a
// request can reach.
#include "server/handlers/request_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using field_list = std::vector<std::pair<const char*, const char*>>;

// Keeps the fields in the order given and lets a name occur twice, which the tests on field order
// and on repeated fields depend on. The last two strings of each part stay empty.
http_request form(const field_list& fields) {
  http_request request;
  for (const auto& [name, value] : fields) request.parts.push_back({name, value, "", ""});
  return request;
}

// Folds the exception's class and its text into one string, so a table row can check both at once,
// and gives "" when nothing was thrown. The two classes are siblings under std::logic_error, so
// neither catch hides the other. An exception of another type passes through and fails the test.
// The converted value is dropped, so callers convert again to look at it.
template <typename F>
std::string error_text(F convert) {
  try {
    convert();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  }
  return "";
}

}  // namespace

// Blanks before the number are skipped and text after it is ignored, so "5 word" gives 5. Reading
// is in base ten: "0x10" stops at the x and gives 0 without an error. The two ends of the 32-bit
// range are accepted, and one past the upper end, 2147483648, is refused.
TEST(RequestFields, IntegersReadTheLeadingNumber) {
  const struct {
    const char* text;
    int32_t value;
    const char* error;
  } cases[] = {
      {" 5", 5, ""},
      {"5 word", 5, ""},
      {"12abc", 12, ""},
      {"+12", 12, ""},
      {"-7", -7, ""},
      {"\t\n 2147483647", 2147483647, ""},
      {"-2147483648", -2147483647 - 1, ""},
      {"0x10", 0, ""},
      {"abc", 0, "invalid_argument: invalid stoi argument"},
      {"", 0, "invalid_argument: invalid stoi argument"},
      {"-", 0, "invalid_argument: invalid stoi argument"},
      {"99999999999", 0, "out_of_range: stoi argument out of range"},
      {"2147483648", 0, "out_of_range: stoi argument out of range"},
      {"-99999999999999999999999", 0, "out_of_range: stoi argument out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { int_field_value(c.text); }), c.error) << '"' << c.text << '"';
    // A value is compared just for rows that expect no error. On the others this second conversion
    // would throw outside error_text and end the test.
    if (*c.error == '\0') {
      EXPECT_EQ(int_field_value(c.text), c.value) << c.text;
    }
  }
}

// Hexadecimal floats and infinities are numbers here: "0x1p-2" is 1 times 2 to the power -2, so
// 0.25. "1e40" is well formed but above the largest float, about 3.4e38, so it is out of range and
// not infinity.
TEST(RequestFields, DecimalsFollowTheCLibrarySyntax) {
  const struct {
    const char* text;
    float value;
    const char* error;
  } cases[] = {
      {"0.2", 0.2f, ""},
      {"1e-3", 0.001f, ""},
      {" 3.5 degrees", 3.5f, ""},
      {"0x1p-2", 0.25f, ""},
      {"-inf", -INFINITY, ""},
      {"x", 0, "invalid_argument: invalid stof argument"},
      {"", 0, "invalid_argument: invalid stof argument"},
      {"1e40", 0, "out_of_range: stof argument out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { float_field_value(c.text); }), c.error) << '"' << c.text << '"';
    if (*c.error == '\0') {
      // The comparison is exact, with no tolerance: the text has to give the same float as the
      // literal in the table.
      EXPECT_EQ(float_field_value(c.text), c.value) << c.text;
    }
  }
  // NaN is unequal even to itself, so it cannot be a row of the table above, where EXPECT_EQ would
  // fail on it.
  EXPECT_TRUE(std::isnan(float_field_value("nan")));

  // Text read as a float and then cut towards zero: "-0.5" gives 0, not -1, and "1e3" gives 1000,
  // where an integer conversion would stop at the e. "1e20" fits a float and fails just at the
  // step to an integer, yet it reports the same text as a float that is out of range.
  const struct {
    const char* text;
    int32_t value;
    const char* error;
  } truncated[] = {
      {"512.9", 512, ""},
      {"1.9", 1, ""},
      {"-0.5", 0, ""},
      {"1e3", 1000, ""},
      // Beyond the 32-bit range a truncated value has no integer: refused, not clamped.
      {"1e20", 0, "out_of_range: stof argument out of range"},
      {"nan", 0, "out_of_range: stof argument out of range"},
      {"ctx", 0, "invalid_argument: invalid stof argument"},
  };
  for (const auto& c : truncated) {
    EXPECT_EQ(error_text([&] { truncated_float_field_value(c.text); }), c.error) << c.text;
    if (*c.error == '\0') {
      EXPECT_EQ(truncated_float_field_value(c.text), c.value) << c.text;
    }
  }
}

// The whole text has to match, case included. Unlike the numbers, a switch skips no blanks and
// ignores no tail, so "yes " is false. An unknown word such as "on" is false too, not an error.
TEST(RequestFields, SwitchesAreTrueOnlyForFourWords) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"true", true}, {"1", true}, {"yes", true},   {"y", true},  {"True", false},
               {"on", false},  {"", false}, {"yes ", false}, {"0", false}, {"false", false}};
  for (const auto& c : cases) EXPECT_EQ(switch_field_value(c.text), c.value) << c.text;
}

// The integer fields carry different values, so two settings swapped by mistake would show. The
// fractions, such as 0.25 and 0.75, are exact in binary and can be compared with EXPECT_EQ.
TEST(RequestFields, EveryFieldReachesItsSetting) {
  decode_settings settings;
  settings.translate = true;  // as if the command line had set it
  apply_request_fields(form({{"offset_t", "1"},
                             {"offset_n", "2"},
                             {"duration", "3"},
                             {"max_context", "4"},
                             {"max_len", "5"},
                             {"best_of", "6"},
                             {"beam_size", "7"},
                             {"audio_ctx", "8.9"},
                             {"word_thold", "0.5"},
                             {"entropy_thold", "1.5"},
                             {"logprob_thold", "-2.5"},
                             {"debug_mode", "y"},
                             {"translate", "True"},
                             {"diarize", "yes"},
                             {"tinydiarize", "1"},
                             {"split_on_word", "true"},
                             {"no_timestamps", "y"},
                             {"language", "xx"},
                             {"detect_language", "1"},
                             {"prompt", ""},
                             {"response_format", "srt"},
                             {"temperature", "0.25"},
                             {"temperature_inc", "0.75"},
                             {"stream", "y"},
                             // Not request fields: these keep their command-line values.
                             {"threads", "99"},
                             {"print_realtime", "true"},
                             {"model", "other.bin"}}),
                       settings);
  EXPECT_EQ(settings.offset_t, 1);
  EXPECT_EQ(settings.offset_n, 2);
  EXPECT_EQ(settings.duration, 3);
  EXPECT_EQ(settings.max_context, 4);
  EXPECT_EQ(settings.max_len, 5);
  EXPECT_EQ(settings.best_of, 6);
  EXPECT_EQ(settings.beam_size, 7);
  // Sent as "8.9": this integer setting is read as a decimal and truncated, unlike the other
  // integer fields.
  EXPECT_EQ(settings.audio_ctx, 8);
  EXPECT_EQ(settings.word_thold, 0.5f);
  EXPECT_EQ(settings.entropy_thold, 1.5f);
  EXPECT_EQ(settings.logprob_thold, -2.5f);
  EXPECT_TRUE(settings.debug_mode);
  // It was true before the call, and "True" is not one of the accepted words. A switch that is
  // present is therefore written even when it reads as false, and can turn off what was on.
  EXPECT_FALSE(settings.translate);
  EXPECT_TRUE(settings.diarize);
  EXPECT_TRUE(settings.tinydiarize);
  EXPECT_TRUE(settings.split_on_word);
  EXPECT_TRUE(settings.no_timestamps);
  EXPECT_EQ(settings.language, "xx");
  EXPECT_TRUE(settings.detect_language);
  EXPECT_EQ(settings.prompt, "");
  EXPECT_EQ(settings.response_format, "srt");
  EXPECT_EQ(settings.temperature, 0.25f);
  EXPECT_EQ(settings.temperature_inc, 0.75f);
  EXPECT_TRUE(settings.stream);

  // Untouched settings to compare with, so that the test need not repeat the default values.
  const decode_settings defaults;
  EXPECT_EQ(settings.threads, defaults.threads);
  EXPECT_FALSE(settings.print_realtime);
  EXPECT_EQ(settings.model, defaults.model);
}

TEST(RequestFields, AbsentFieldsLeaveSettingsAndTheFirstOfTwinsCounts) {
  decode_settings settings;
  settings.prompt = "from the command line";
  settings.beam_size = 3;
  // A part whose name belongs to no setting is passed over without an error.
  http_request request = form({{"file", "RIFF"}});
  apply_request_fields(request, settings);
  EXPECT_EQ(settings.prompt, "from the command line");
  EXPECT_EQ(settings.beam_size, 3);

  // The same settings are used again, so the first "prompt" also has to replace the text that was
  // there before.
  request = form({{"prompt", "first"}, {"prompt", "second"}});
  apply_request_fields(request, settings);
  EXPECT_EQ(settings.prompt, "first");
}

// The order that counts is the one in which the settings are read, not the one in which the parts
// arrive. In the first row "temperature" comes first in the form, but the error is the integer
// one, because beam_size is converted before temperature. Likewise word_thold comes before
// temperature, temperature before temperature_inc, and offset_t before duration.
TEST(RequestFields, TheFirstBadNumberInFieldOrderDecidesAndEarlierFieldsStaySet) {
  const struct {
    field_list fields;
    const char* error;
  } cases[] = {
      {{{"temperature", "hot"}, {"beam_size", "wide"}}, "invalid_argument: invalid stoi argument"},
      {{{"temperature", "1e40"}, {"word_thold", "x"}}, "invalid_argument: invalid stof argument"},
      {{{"temperature_inc", "x"}, {"temperature", "1e40"}},
       "out_of_range: stof argument out of range"},
      {{{"offset_t", "99999999999"}, {"duration", "x"}},
       "out_of_range: stoi argument out of range"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, since a failed call may leave some fields changed.
    decode_settings settings;
    const http_request request = form(c.fields);
    EXPECT_EQ(error_text([&] { apply_request_fields(request, settings); }), c.error);
  }
  decode_settings settings;
  const http_request request = form({{"offset_n", "4"}, {"best_of", "many"}});
  EXPECT_THROW(apply_request_fields(request, settings), std::invalid_argument);
  // Nothing is rolled back: offset_n was stored before best_of threw. Whoever catches the
  // exception holds settings that are partly changed.
  EXPECT_EQ(settings.offset_n, 4);
}
