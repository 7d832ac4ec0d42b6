// libFuzzer target: arbitrary bytes as a .safetensors weight file, the way a model folder's
// download hands them to the weight reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/wav2vec2/safetensors.h"

namespace {

using velmora::wav2vec2::safetensors_file;
using velmora::wav2vec2::tensor_dtype;
using velmora::wav2vec2::tensor_view;

// Whatever the bytes, a file that was accepted must hold to what the forward pass relies on:
// every view inside the buffer, its byte count its shape's, and every float tensor copyable.
void check_file(const safetensors_file& file, const uint8_t* data, size_t size) {
  if (file.map_address != nullptr) __builtin_trap();
  size_t total = 0;
  for (const auto& entry : file.tensors) {
    const tensor_view& tensor = entry.second;
    const size_t element = velmora::wav2vec2::dtype_size(tensor.dtype);
    uint64_t count = 1;
    for (int64_t dimension : tensor.shape) {
      if (dimension < 0) __builtin_trap();
      count *= static_cast<uint64_t>(dimension);  // cannot wrap: the reader checked it
    }
    if (count * element != tensor.bytes) __builtin_trap();
    if (tensor.bytes > 0) {
      if (tensor.data < data || tensor.data + tensor.bytes > data + size) __builtin_trap();
    }
    total += tensor.bytes;
    if (tensor.dtype == tensor_dtype::f32 || tensor.dtype == tensor_dtype::f16 ||
        tensor.dtype == tensor_dtype::bf16) {
      std::vector<float> out(count);
      std::string error;
      if (!velmora::wav2vec2::copy_to_f32(tensor, out.data(), &error) && error.empty()) {
        __builtin_trap();
      }
    }
  }
  // The tensors tile the data: their bytes add up to no more than the file holds.
  if (total > size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  safetensors_file file;
  std::string error;
  if (velmora::wav2vec2::parse_safetensors(data, size, &file, &error)) {
    check_file(file, data, size);
  } else {
    if (error.empty() || !file.tensors.empty() || !file.metadata.empty()) __builtin_trap();
    for (char c : error) {
      if (c == '\n' || c == '\r') __builtin_trap();
    }
  }
  return 0;
}
