// Reading a .safetensors weight file without trusting it: the file is mapped read-only and
// every claim of its header (length, JSON, dtypes, shapes, offsets) is checked before a
// tensor's bytes are handed out, so that a damaged or hostile file is refused with a reason
// and never makes the engine read outside the mapping, overflow or run out of memory.
//
// The format: 8 bytes N (unsigned 64-bit little-endian), N bytes of a UTF-8 JSON object that
// maps each tensor's name to {"dtype", "shape", "data_offsets": [begin, end]} (offsets relative
// to the first byte after the header) and may hold "__metadata__", a string-to-string map;
// then the tensors' bytes, packed, little-endian, C order.
#ifndef VELMORA_ENGINE_WAV2VEC2_SAFETENSORS_H_
#define VELMORA_ENGINE_WAV2VEC2_SAFETENSORS_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora::wav2vec2 {

// The element types the format names (BOOL, U8, ..., U64). A file naming any other is refused:
// its elements' size cannot be known.
enum class tensor_dtype {
  boolean,
  u8,
  i8,
  f8_e5m2,
  f8_e4m3,
  i16,
  u16,
  f16,
  bf16,
  i32,
  u32,
  f32,
  f64,
  i64,
  u64
};

// Bytes per element: 1, 2, 4 or 8.
size_t dtype_size(tensor_dtype dtype);
// The format's spelling: "BOOL", "U8", ..., "F32", ...
const char* dtype_name(tensor_dtype dtype);

// One tensor of a checked file. shape's product times dtype_size(dtype) equals bytes, and
// [data, data + bytes) lies inside the file's buffer.
struct tensor_view {
  tensor_dtype dtype = tensor_dtype::f32;
  std::vector<int64_t> shape;           // each dimension >= 0; empty for a scalar (one element)
  const unsigned char* data = nullptr;  // inside the buffer (at its end for 0 bytes)
  size_t bytes = 0;
  // Whether data is a multiple of dtype_size(dtype) in memory. Often it is not: the writers
  // do not always pad the header (base-960h's is 25 685 bytes long, so its tensors start at an
  // odd file offset), and then reading elements in place is undefined. Copy with memcpy, or
  // with copy_to_f32(), which does.
  bool aligned = false;
};

// A checked file: the mapping it owns (when opened from a path) and the tensors in it.
// Movable, not copyable; destroying it unmaps the file, after which no tensor_view taken from
// it may be used.
struct safetensors_file {
  safetensors_file() = default;
  safetensors_file(const safetensors_file&) = delete;
  safetensors_file& operator=(const safetensors_file&) = delete;
  safetensors_file(safetensors_file&& other) noexcept;
  safetensors_file& operator=(safetensors_file&& other) noexcept;
  ~safetensors_file();

  void* map_address = nullptr;  // the read-only private mapping, or null (parse_safetensors)
  size_t map_length = 0;        // its length in bytes (the file's size)
  std::map<std::string, tensor_view> tensors;   // by name
  std::map<std::string, std::string> metadata;  // "__metadata__", e.g. format = "pt"
};

// Opens path (a regular file; symbolic links followed), maps it read-only and checks it as
// parse_safetensors does. On success *file owns the mapping (anything it held before is
// released). On failure returns false, leaves *file empty and sets *error to one line naming
// the file's problem, e.g. "header length 9 exceeds the file's 8 bytes".
bool open_safetensors(const std::string& path, safetensors_file* file, std::string* error);

// The same checks over size bytes in memory, for tests and the fuzz target. The file does not
// own the bytes: its tensor views point into them, so the caller keeps them alive and unchanged
// while *file is used. map_address stays null.
bool parse_safetensors(const unsigned char* bytes, size_t size, safetensors_file* file,
                       std::string* error);

// The tensor called name, or null when the file has none.
const tensor_view* find_tensor(const safetensors_file& file, const std::string& name);

// Copies the tensor's elements into out (room for bytes / dtype_size elements), converting F16
// and BF16 to float; reads unaligned data safely. Refuses other dtypes, and any element that
// is NaN or infinite (the format does not check values; a weight that is not finite poisons
// every frame), with a reason naming the first bad element's index (the caller adds the
// tensor's name).
bool copy_to_f32(const tensor_view& tensor, float* out, std::string* error);

}  // namespace velmora::wav2vec2

#endif  // VELMORA_ENGINE_WAV2VEC2_SAFETENSORS_H_
