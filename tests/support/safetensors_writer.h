// Writing small .safetensors images for tests: a sound one from a list of tensors, or one from
// a header text of the test's own, so that each kind of damage is one edit of a sound file.
#ifndef VELMORA_TESTS_SUPPORT_SAFETENSORS_WRITER_H_
#define VELMORA_TESTS_SUPPORT_SAFETENSORS_WRITER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One tensor to write: its bytes as they go into the buffer (little-endian, C order).
struct tensor_spec {
  std::string name;
  std::string dtype = "F32";
  std::vector<int64_t> shape;
  std::string data;
};

// The bytes of floats as F32, F16 or BF16 elements (F16 and BF16 rounded to nearest even).
std::string f32_bytes(const std::vector<float>& values);
std::string f16_bytes(const std::vector<float>& values);
std::string bf16_bytes(const std::vector<float>& values);

// The header text a writer makes for these tensors, packed in their order from offset 0, with
// metadata as __metadata__ when it is not empty. No padding.
std::string safetensors_header(const std::vector<tensor_spec>& tensors,
                               const std::map<std::string, std::string>& metadata = {
                                   {"format", "pt"}});

// The 8-byte length, header and data as they lie in a file. With pad, the header is padded with
// spaces to a multiple of 8 bytes, as the reference writer does.
std::string safetensors_image(const std::string& header, const std::string& data, bool pad = true);

// A sound image of the tensors: their header, padded, then their data in order.
std::string safetensors_image(const std::vector<tensor_spec>& tensors,
                              const std::map<std::string, std::string>& metadata = {
                                  {"format", "pt"}});

// image with its first 8 bytes replaced by length.
std::string with_header_length(std::string image, uint64_t length);

#endif  // VELMORA_TESTS_SUPPORT_SAFETENSORS_WRITER_H_
