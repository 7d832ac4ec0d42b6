// The weight file reader: a sound file is read back tensor by tensor, from memory and from a
// mapped file; each kind of damage or hostility is refused with its reason, the same way from
// both, and quickly.
#include "engine/wav2vec2/safetensors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/safetensors_writer.h"
#include "tests/support/temp_files.h"

namespace {

using velmora::wav2vec2::copy_to_f32;
using velmora::wav2vec2::find_tensor;
using velmora::wav2vec2::open_safetensors;
using velmora::wav2vec2::parse_safetensors;
using velmora::wav2vec2::safetensors_file;
using velmora::wav2vec2::tensor_dtype;
using velmora::wav2vec2::tensor_view;

// The tests build whole files as strings with the writer helpers, then pass them to
// parse_safetensors directly or store them in a temporary folder for open_safetensors, which maps
// them. Either way the tensors are views into those bytes, so the string or the mapping has to
// outlive them. copy_to_f32 is the step that looks at the values; parsing checks only the
// structure and its claims. The broken inputs sit in one table, each with the words its refusal
// must contain, and run through both entry points.
const unsigned char* bytes_of(const std::string& image) {
  return reinterpret_cast<const unsigned char*>(image.data());
}

// A small model's worth of tensors: a scalar, a matrix, a vector, an empty one, and halves,
// the widest elements first as writers order them, so that each is aligned.
std::vector<tensor_spec> sound_tensors() {
  // The data takes 8, 24, 12, 0, 4 and 4 bytes, so encoder.weight begins at byte 8 of the data and
  // the whole is 52 bytes long. Checks further down count on this order and these sizes. The
  // explicit length of 8 for step is needed because its zero bytes would otherwise end the string.
  return {
      {"step", "I64", {}, std::string("\x07\0\0\0\0\0\0\0", 8)},
      {"encoder.weight", "F32", {2, 3}, f32_bytes({1, -2, 3.5f, 0, 1e-3f, -7})},
      {"encoder.bias", "F32", {3}, f32_bytes({0.25f, 0.5f, 0.75f})},
      {"unused", "F32", {0, 4}, ""},
      {"half", "F16", {2}, f16_bytes({1.5f, -0.125f})},
      {"brain", "BF16", {2}, bf16_bytes({2.0f, -3.0f})},
  };
}

// The tensor's elements as floats, or a failure with copy_to_f32's reason.
std::vector<float> floats_of(const tensor_view& tensor) {
  // The count comes from the bytes instead of the shape, so it also holds for a scalar, whose
  // shape is empty: 24 bytes of F32 make 6 elements, 4 bytes of F16 make 2.
  std::vector<float> out(tensor.bytes / velmora::wav2vec2::dtype_size(tensor.dtype));
  std::string error;
  EXPECT_TRUE(copy_to_f32(tensor, out.data(), &error)) << error;
  return out;
}

// Gives each test its own folder and removes it with everything inside afterwards.
class SafetensorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("velmora-safetensors-");
    // A fatal failure in SetUp keeps the test body from running, so no test writes to paths under
    // an empty folder name.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { remove_tree(dir_); }

  std::string file_with(const std::string& name, const std::string& image) {
    const std::string path = dir_ + "/" + name;
    // EXPECT instead of ASSERT, because the fatal form only works in functions that return void.
    // If the write fails the path is still returned.
    EXPECT_TRUE(write_file(path, image));
    return path;
  }

  std::string dir_;
};

TEST_F(SafetensorsTest, ASoundFileIsReadBackFromMemoryAndFromAMapping) {
  const std::string image = safetensors_image(sound_tensors());
  safetensors_file from_memory, from_file;
  std::string error;
  ASSERT_TRUE(parse_safetensors(bytes_of(image), image.size(), &from_memory, &error)) << error;
  ASSERT_TRUE(open_safetensors(file_with("sound.safetensors", image), &from_file, &error)) << error;
  // A null address marks a file parsed from memory: it has no mapping to release, and the bytes
  // remain the caller's.
  EXPECT_EQ(from_memory.map_address, nullptr);
  EXPECT_NE(from_file.map_address, nullptr);
  EXPECT_EQ(from_file.map_length, image.size());

  // The same checks run on both files, so the two ways of reading cannot drift apart.
  for (const safetensors_file* file : {&from_memory, &from_file}) {
    EXPECT_EQ(file->tensors.size(), 6u);
    EXPECT_EQ(file->metadata, (std::map<std::string, std::string>{{"format", "pt"}}));
    const tensor_view* weight = find_tensor(*file, "encoder.weight");
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(weight->dtype, tensor_dtype::f32);
    EXPECT_EQ(weight->shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(weight->bytes, 24u);
    EXPECT_EQ(floats_of(*weight), (std::vector<float>{1, -2, 3.5f, 0, 1e-3f, -7}));
    EXPECT_EQ(floats_of(*find_tensor(*file, "encoder.bias")),
              (std::vector<float>{0.25f, 0.5f, 0.75f}));
    const tensor_view* step = find_tensor(*file, "step");
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->dtype, tensor_dtype::i64);
    // No dimensions means one element, not none, hence the 8 bytes checked next.
    EXPECT_TRUE(step->shape.empty());
    ASSERT_EQ(step->bytes, 8u);
    // Integers are stored with the lowest byte first, so the value 7 shows in the first byte.
    EXPECT_EQ(step->data[0], 7);
    // A dimension of 0 gives no bytes, yet the tensor is still listed and can be found.
    EXPECT_EQ(find_tensor(*file, "unused")->bytes, 0u);
    EXPECT_EQ(floats_of(*find_tensor(*file, "half")), (std::vector<float>{1.5f, -0.125f}));
    EXPECT_EQ(floats_of(*find_tensor(*file, "brain")), (std::vector<float>{2.0f, -3.0f}));
    EXPECT_EQ(find_tensor(*file, "missing"), nullptr);
    // The views lie inside the image, in the writer's order.
    const unsigned char* base = file == &from_memory
                                    ? bytes_of(image)
                                    : static_cast<const unsigned char*>(file->map_address);
    // Counted back from the end, which spares the test from knowing the header's length:
    // encoder.weight's own 24 bytes, then 12 of encoder.bias, 4 of half and 4 of brain.
    EXPECT_EQ(weight->data, base + image.size() - 24 - 12 - 4 - 4);
    // Padded to 8 by the writer, on an 8-aligned base: every tensor is aligned.
    for (const auto& [name, tensor] : file->tensors) EXPECT_TRUE(tensor.aligned) << name;
  }
}

TEST_F(SafetensorsTest, AnUnpaddedHeaderGivesUnalignedTensorsThatStillCopy) {
  // As base-960h's file is: a header of odd length, so F32 data starts at an odd address.
  std::vector<tensor_spec> tensors = {{"w", "F32", {3}, f32_bytes({1.0f, 2.0f, 3.0f})}};
  std::string header = safetensors_header(tensors, {});
  // A trailing blank is valid JSON and turns an even length odd. The data then starts at 8 plus an
  // odd number, so padding the header again would defeat the test.
  if (header.size() % 2 == 0) header += " ";
  const std::string image = safetensors_image(header, tensors[0].data, false);
  safetensors_file file;
  std::string error;
  // Opened as a file because a mapping starts on a page boundary; the odd offset alone then
  // decides the alignment of the data.
  ASSERT_TRUE(open_safetensors(file_with("odd.safetensors", image), &file, &error)) << error;
  const tensor_view* w = find_tensor(file, "w");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->aligned);
  EXPECT_EQ(floats_of(*w), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST_F(SafetensorsTest, CopyingRefusesValuesThatAreNotFiniteAndTypesThatAreNotFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each reason names the first offending element by its index, counted from 0. Negative infinity
  // is reported simply as infinite.
  const struct {
    tensor_spec tensor;
    const char* reason;
  } cases[] = {
      {{"a", "F32", {3}, f32_bytes({1, nan, 2})}, "element 1 is NaN"},
      {{"b", "F32", {2}, f32_bytes({-inf, 0})}, "element 0 is infinite"},
      {{"c", "F16", {2}, f16_bytes({0, inf})}, "element 1 is infinite"},
      {{"d", "BF16", {1}, bf16_bytes({nan})}, "element 0 is NaN"},
      {{"e", "I32", {1}, std::string(4, '\0')}, "I32 is not a floating-point type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tensor.name);
    const std::string image = safetensors_image({c.tensor});
    safetensors_file file;
    std::string error;
    // Parsing has to accept these files, since their structure is sound; the refusal belongs to
    // the copy.
    ASSERT_TRUE(parse_safetensors(bytes_of(image), image.size(), &file, &error)) << error;
    const tensor_view* tensor = find_tensor(file, c.tensor.name);
    ASSERT_NE(tensor, nullptr);
    // Four floats are enough for the longest case, which has three elements.
    std::vector<float> out(4);
    EXPECT_FALSE(copy_to_f32(*tensor, out.data(), &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST_F(SafetensorsTest, MovingAFileHandsOverItsMapping) {
  const std::string image = safetensors_image(sound_tensors());
  safetensors_file first;
  std::string error;
  ASSERT_TRUE(open_safetensors(file_with("moved.safetensors", image), &first, &error)) << error;
  // Noted before the move, to show afterwards that the mapping itself changed hands and was not
  // made again at another place.
  void* address = first.map_address;
  safetensors_file second(std::move(first));
  // The source has to let go of the address. If both objects kept it, the mapping would be
  // released twice, and the first release would leave the other's views dangling.
  EXPECT_EQ(first.map_address, nullptr);
  EXPECT_TRUE(first.tensors.empty());
  EXPECT_EQ(second.map_address, address);
  safetensors_file third;
  // Move assignment takes a path of its own, separate from the move constructor above, and must
  // clear its source in the same way.
  third = std::move(second);
  EXPECT_EQ(second.map_address, nullptr);
  EXPECT_EQ(third.map_address, address);
  // The views still point into the one mapping.
  EXPECT_EQ(floats_of(*find_tensor(third, "encoder.bias")),
            (std::vector<float>{0.25f, 0.5f, 0.75f}));
  // A failed open leaves the record empty, its old mapping released.
  EXPECT_FALSE(open_safetensors(dir_ + "/absent.safetensors", &third, &error));
  // third held a good mapping until this call, so the check covers an object that is used again,
  // not just a fresh one.
  EXPECT_EQ(third.map_address, nullptr);
  EXPECT_TRUE(third.tensors.empty());
}

TEST_F(SafetensorsTest, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  const std::string fifo = dir_ + "/fifo.safetensors";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The temporary folder itself serves as the directory case. Each reason is a fragment, because
  // the full message may say more.
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir_ + "/absent.safetensors", "cannot be opened: No such file"},
      {dir_, "is not a regular file"},
      {fifo, "is not a regular file"},  // no writer: a blocking open would never return
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    safetensors_file file;
    std::string error;
    EXPECT_FALSE(open_safetensors(c.path, &file, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// One damaged image and the words its reason must hold.
struct damage {
  const char* what;
  // The complete file, including the 8 bytes of header length in front.
  std::string image;
  // Every one of these fragments must occur in the message; their order does not matter.
  std::vector<std::string> reason;
};

// An image whose header is the text given, with data bytes of zeros.
std::string with_header(const std::string& header, size_t data_bytes = 0) {
  // data_bytes lets a case supply just the bytes its offsets claim, so that it fails for the
  // damage it is about and not for missing data.
  return safetensors_image(header, std::string(data_bytes, '\0'));
}

// Repeats open depth times, then close as often: nested("[", "]", 3) is "[[[]]]". With the object
// form the innermost value is missing, which goes unnoticed because the reader already refuses the
// outermost field.
std::string nested(const std::string& open, const std::string& close, size_t depth) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()));
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

std::vector<damage> damaged_images() {
  // The sound image is the base for the truncated cases and those with a false header length.
  // Claiming size - 7 is the tightest lie: together with the 8 length bytes it runs exactly one
  // byte past the end.
  const std::string sound = safetensors_image(sound_tensors());
  uint64_t header_length = 0;
  std::memcpy(&header_length, sound.data(), 8);
  // Offsets in the header count from here. Cutting the image at this point leaves nothing for
  // step's 8 bytes, and 30 bytes further on it falls inside encoder.weight, which spans bytes 8 to
  // 32.
  const size_t data_start = 8 + static_cast<size_t>(header_length);
  // Two floats, so the matching offsets span 8 bytes. The braces and data_offsets are left to each
  // case, which can then give wrong ones or leave them out.
  const std::string f32x2 = R"("dtype":"F32","shape":[2])";
  std::string thirty_three_ones = "1";
  // Thirty-three dimensions of 1 still make one element of 4 bytes, so the number of dimensions is
  // the only thing wrong with that case.
  for (int i = 1; i < 33; ++i) thirty_three_ones += ",1";

  // The overflow cases fail at different points. 2^32 x 2^32 already overflows the element count;
  // 2^62 fits, but times 8 bytes per F64 it does not; [0, 2^63] makes no elements at all, yet its
  // second dimension does not fit a signed 64-bit integer. The offsets near 2^64 differ by 7 while
  // the shape needs 8, so the span is what gets reported. For broken UTF-8 the byte is counted
  // from the start of the header: after the brace and the quote, the overlong slash stands at byte
  // 2.
  std::vector<damage> cases = {
      // Cut short at several places: in the length, in the header, at the data, in the data.
      {"empty file", "", {"0 bytes are too few"}},
      {"cut in the length", sound.substr(0, 5), {"5 bytes are too few"}},
      {"cut after the length", sound.substr(0, 8), {"exceeds the file's 8 bytes"}},
      {"cut in the header", sound.substr(0, data_start / 2), {"header length", "exceeds the file"}},
      {"cut at the data", sound.substr(0, data_start), {"past the 0 bytes of data"}},
      {"cut in the data", sound.substr(0, data_start + 30), {"past the 30 bytes of data"}},
      {"last byte cut", sound.substr(0, sound.size() - 1), {"past the", "bytes of data"}},
      // The header length's claims.
      {"header length past the file",
       with_header_length(sound, sound.size() - 7),
       {"exceeds the file's"}},
      {"header length 2^64 - 1", with_header_length(sound, UINT64_MAX), {"exceeds the limit"}},
      {"a 100 MB header claimed", with_header_length(sound, 100000001), {"exceeds the limit"}},
      {"a zero header length", with_header_length(sound, 0), {"not a JSON object"}},
      // The JSON itself.
      {"a list for a header", with_header("[1,2]"), {"not a JSON object"}},
      {"a string for a header", with_header("\"tensors\""), {"not a JSON object"}},
      {"space before the object", with_header(" {}"), {"not a JSON object"}},
      {"JSON cut short", with_header("{\"a\":{\"dtype\":"), {"not valid JSON"}},
      {"text after the object", with_header("{} {}"), {"not valid JSON"}},
      {"a byte that is never UTF-8", with_header("{\"a\xff\":1}"), {"not valid UTF-8 at byte 3"}},
      {"an overlong slash", with_header("{\"\xc0\xaf\":1}"), {"not valid UTF-8 at byte 2"}},
      {"a surrogate in UTF-8", with_header("{\"\xed\xa0\x80\":1}"), {"not valid UTF-8"}},
      {"a lone surrogate escaped", with_header(R"({"\ud800":1})"), {"not valid JSON"}},
      {"a million nested lists", with_header(nested("[", "]", 1000000)), {"not a JSON object"}},
      {"nested lists for a shape",
       with_header("{\"a\":{\"dtype\":\"F32\",\"shape\":" + nested("[", "]", 1000000) + "}}"),
       {"tensor \"a\"", "shape holds an array, not an integer"}},
      {"nested objects for an entry",
       with_header("{\"a\":" + nested("{\"b\":", "}", 100000) + "}"),
       {"tensor \"a\" has an unknown field \"b\""}},
      {"nested lists for metadata",
       with_header("{\"__metadata__\":{\"k\":" + nested("[", "]", 100000) + "}}"),
       {"__metadata__ value of \"k\" is an array, not a string"}},
      // Names.
      {"a name twice",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[0,8]},\"a\":{" + f32x2 +
                       ",\"data_offsets\":[8,16]}}",
                   16),
       {"entry \"a\" appears twice"}},
      {"metadata twice",
       with_header(R"({"__metadata__":{},"__metadata__":{}})"),
       {"entry \"__metadata__\" appears twice"}},
      {"a metadata key twice",
       with_header(R"({"__metadata__":{"k":"1","k":"2"}})"),
       {"__metadata__ key \"k\" appears twice"}},
      {"a name of 600 bytes",
       with_header("{\"" + std::string(600, 'n') + "\":{" + f32x2 + ",\"data_offsets\":[0,8]}}", 8),
       {"600 bytes is longer than the 512 allowed"}},
      // An entry's fields.
      {"an entry that is a number", with_header(R"({"a":5})"), {"entry \"a\" is not an object"}},
      {"metadata that is a list",
       with_header(R"({"__metadata__":["pt"]})"),
       {"__metadata__ is not an object"}},
      {"a metadata value that is a number",
       with_header(R"({"__metadata__":{"format":1}})"),
       {"__metadata__ value of \"format\" is a number, not a string"}},
      {"a field twice",
       with_header("{\"a\":{" + f32x2 + ",\"dtype\":\"F32\"}}"),
       {"tensor \"a\" has dtype twice"}},
      {"an unknown field",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[0,8],\"x\":1}}", 8),
       {"tensor \"a\" has an unknown field \"x\""}},
      {"no data_offsets",
       with_header("{\"a\":{" + f32x2 + "}}", 8),
       {"tensor \"a\" lacks data_offsets"}},
      {"no dtype",
       with_header(R"({"a":{"shape":[2],"data_offsets":[0,8]}})", 8),
       {"tensor \"a\" lacks dtype"}},
      {"a dtype that is a number",
       with_header(R"({"a":{"dtype":4}})"),
       {"tensor \"a\": dtype is a number, not a string"}},
      {"a shape that is a string",
       with_header(R"({"a":{"dtype":"F32","shape":"2"}})"),
       {"tensor \"a\": shape is a string, not an array"}},
      {"one offset",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[8]}}", 8),
       {"data_offsets holds 1 numbers, not two"}},
      {"three offsets",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[0,4,8]}}", 8),
       {"data_offsets holds more than two numbers"}},
      {"a negative dimension",
       with_header(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8),
       {"shape holds a negative number"}},
      {"a fractional dimension",
       with_header(R"({"a":{"dtype":"F32","shape":[1.5],"data_offsets":[0,8]}})", 8),
       {"shape holds a fraction"}},
      {"a dimension past 2^64",
       with_header(R"({"a":{"dtype":"F32","shape":[18446744073709551616],"data_offsets":[0,8]}})",
                   8),
       {"shape holds a fraction or a number too large"}},
      {"33 dimensions",
       with_header("{\"a\":{\"dtype\":\"F32\",\"shape\":[" + thirty_three_ones +
                       "],\"data_offsets\":[0,4]}}",
                   4),
       {"more than 32 dimensions"}},
      {"a negative offset",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[-8,0]}}", 8),
       {"data_offsets holds a negative number"}},
      // The claims against each other and the buffer.
      {"an unknown dtype",
       with_header(R"({"a":{"dtype":"F128","shape":[2],"data_offsets":[0,32]}})", 32),
       {"tensor \"a\" has the unknown dtype \"F128\""}},
      {"a dtype in lower case",
       with_header(R"({"a":{"dtype":"f32","shape":[2],"data_offsets":[0,8]}})", 8),
       {"unknown dtype \"f32\""}},
      {"a shape that does not match its bytes",
       with_header(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       {"tensor \"a\"", "make 12 bytes but data_offsets span 8"}},
      {"a shape whose size overflows",
       with_header(
           R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,8]}})", 8),
       {"tensor \"a\"", "overflows 64 bits"}},
      {"a shape whose bytes overflow",
       with_header(R"({"a":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,8]}})",
                   8),
       {"overflows 64 bits"}},
      {"an empty shape with a dimension past int64",
       with_header(R"({"a":{"dtype":"F32","shape":[0,9223372036854775808],"data_offsets":[0,0]}})"),
       {"a dimension is too large"}},
      {"offsets backwards",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[8,0]}}", 8),
       {"data_offsets end 0 before begin 8"}},
      {"an end past the data",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[8,16]}}", 8),
       {"data_offsets end 16 past the 8 bytes of data"}},
      {"offsets near 2^64",
       with_header(
           "{\"a\":{" + f32x2 + ",\"data_offsets\":[18446744073709551608,18446744073709551615]}}",
           8),
       {"make 8 bytes but data_offsets span 7"}},
      {"overlapping tensors",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[0,8]},\"b\":{" + f32x2 +
                       ",\"data_offsets\":[4,12]}}",
                   12),
       {"tensor \"b\" overlaps tensor \"a\""}},
      {"two tensors on the same bytes",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[0,8]},\"b\":{" + f32x2 +
                       ",\"data_offsets\":[0,8]}}",
                   8),
       {"overlaps"}},
      {"a gap between tensors",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[0,8]},\"b\":{" + f32x2 +
                       ",\"data_offsets\":[12,20]}}",
                   20),
       {"a gap in the data: bytes 8 to 12", "before tensor \"b\""}},
      {"a first tensor not at 0",
       with_header("{\"a\":{" + f32x2 + ",\"data_offsets\":[4,12]}}", 12),
       {"a gap in the data: bytes 0 to 4"}},
      {"bytes after the last tensor",
       sound + std::string(3, '\0'),
       {"the tensors end at byte", "but it has"}},
      {"data but no tensors", with_header("{}", 8), {"the tensors end at byte 0", "has 8 bytes"}},
      // A reason quotes a name as printable text, whatever the name holds.
      {"a name with a line feed",
       with_header("{\"a\\nb\":{\"dtype\":\"X\",\"shape\":[],\"data_offsets\":[0,0]}}"),
       {"tensor \"a?b\" has the unknown dtype"}},
  };
  return cases;
}

TEST_F(SafetensorsTest, HeadersOfTheFullHundredMegabytesAreReadOrRefusedWhole) {
  // At the limit a header is read (the reference's limit, which real files are far below), but
  // what it holds cannot make the reader nest, or hold one stretch of it, without bound.
  const size_t limit = 100000000;
  // Eight metadata entries, each behind 12 million blanks. That makes 96 MB in total, but each
  // stretch stays under the 16777216 bytes allowed between values, and so do the nearly 4 MB of
  // blanks that fill up the end. This is the one header of the table that must be accepted.
  std::string spread = "{\"__metadata__\":{";
  for (int i = 0; i < 8; ++i) {
    spread.append(12000000, ' ');
    // Every key but the first needs a comma before it.
    spread += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
  }
  spread += "}}";
  // The byte in a reason is where the overlong stretch begins. In the metadata case the opening
  // quote of the value is byte 21, and in the number case the first digit is byte 29. The nested
  // lists, about 33 million of them at 3 bytes each, are refused at the first bracket, because an
  // entry has to be an object.
  const struct {
    const char* what;
    std::string start;  // the header: start, fill repeated up to the limit, end
    std::string fill;
    std::string end;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"metadata among 96 MB of blanks", std::move(spread), " ", "", ""},
      {"an empty object and spaces", "{}", " ", "",
       "runs more than 16777216 bytes from one value to the next, from byte 0"},
      {"33 million nested lists", "{\"a\":", "[0,", "", "entry \"a\" is not an object"},
      {"one metadata string", "{\"__metadata__\":{\"k\":\"", "x", "\"}}", "from byte 21"},
      {"one number", "{\"a\":{\"dtype\":\"F32\",\"shape\":[", "1", "]}}", "from byte 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image;
    // The fill is appended whole and may overshoot the target by part of one copy. Reserving for
    // that avoids moving 100 MB to a larger buffer.
    image.reserve(8 + limit + c.fill.size());
    // Starts with the 8 length bytes, which claim exactly the limit, so the header is not refused
    // for its length alone.
    image.append(with_header_length("", limit)).append(c.start);
    while (image.size() < 8 + limit - c.end.size()) image += c.fill;
    // Cuts a last fill that went too far, which can happen with the three bytes of "[0,". What
    // remains leaves exactly enough room for the end.
    image.resize(8 + limit - c.end.size());
    image += c.end;
    ASSERT_EQ(image.size(), 8 + limit);
    safetensors_file file;
    std::string error;
    const bool read = parse_safetensors(bytes_of(image), image.size(), &file, &error);
    // An empty reason marks the header that must be read. It holds only metadata, hence no tensors
    // and eight keys.
    if (*c.reason == '\0') {
      EXPECT_TRUE(read) << error;
      EXPECT_TRUE(file.tensors.empty());
      EXPECT_EQ(file.metadata.size(), 8u);
    } else {
      EXPECT_FALSE(read);
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
}

TEST_F(SafetensorsTest, EachDamageIsRefusedWithItsReasonFromMemoryAndFromAFile) {
  for (const damage& c : damaged_images()) {
    SCOPED_TRACE(c.what);
    std::string memory_error, file_error;
    safetensors_file from_memory, from_file;
    // The parse from memory comes first, and its message is the standard the file's message is
    // compared with below.
    EXPECT_FALSE(parse_safetensors(bytes_of(c.image), c.image.size(), &from_memory, &memory_error));
    for (const std::string& word : c.reason) {
      EXPECT_NE(memory_error.find(word), std::string::npos) << memory_error;
    }
    // A refusal leaves no tensors behind, even when the damage comes after entries that were fine.
    EXPECT_TRUE(from_memory.tensors.empty());
    // One line, printable: it goes into the server's log and a client's answer.
    for (char ch : memory_error) {
      // From the blank to the tilde. Bytes of 0x80 and above fail as well, whether char is signed
      // or not, so a name quoted from a hostile header cannot carry control characters into the
      // message.
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << memory_error;
    }
    // Each case writes over the same file name, so the folder never holds more than one damaged
    // image.
    EXPECT_FALSE(
        open_safetensors(file_with("damaged.safetensors", c.image), &from_file, &file_error));
    // The messages must be identical, which also means that the one for a file does not mention
    // its path.
    EXPECT_EQ(file_error, memory_error);
    // The file was mapped to be read, so a refusal has to release the mapping again.
    EXPECT_EQ(from_file.map_address, nullptr);
  }
}

}  // namespace
