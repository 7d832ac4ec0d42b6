#include "engine/wav2vec2/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "engine/wav2vec2/json_limits.h"

namespace velmora::wav2vec2 {

// The format is little-endian, and tensors are handed out (and copied) as they lie.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the weights are read in place");

namespace {

// The reference reader's limit on the header. A real one is tens of kilobytes (base-960h's
// 25 685 bytes for 212 tensors); the limit only bounds what a hostile file can make us parse.
constexpr uint64_t max_header_bytes = 100000000;
// Bounds on what the header may make us store, whatever its length: the largest models of the
// family have about a thousand tensors with names under a hundred bytes.
constexpr size_t max_tensors = 16384;
constexpr size_t max_name_bytes = 512;
constexpr size_t max_dimensions = 32;
constexpr size_t max_metadata_entries = 1024;
constexpr size_t max_metadata_bytes = 16 << 20;
// The parser keeps every byte it reads from the start of one string, number or literal to the
// start of the next (blanks and brackets included) for its error messages, so 100 MB without a
// value between would cost 100 MB and more; no sound header needs more than the metadata may.
constexpr size_t max_token_bytes = max_metadata_bytes;

struct dtype_entry {
  const char* name;
  tensor_dtype dtype;
  size_t size;
};
constexpr dtype_entry dtypes[] = {
    {"BOOL", tensor_dtype::boolean, 1},    {"U8", tensor_dtype::u8, 1},
    {"I8", tensor_dtype::i8, 1},           {"F8_E5M2", tensor_dtype::f8_e5m2, 1},
    {"F8_E4M3", tensor_dtype::f8_e4m3, 1}, {"I16", tensor_dtype::i16, 2},
    {"U16", tensor_dtype::u16, 2},         {"F16", tensor_dtype::f16, 2},
    {"BF16", tensor_dtype::bf16, 2},       {"I32", tensor_dtype::i32, 4},
    {"U32", tensor_dtype::u32, 4},         {"F32", tensor_dtype::f32, 4},
    {"F64", tensor_dtype::f64, 8},         {"I64", tensor_dtype::i64, 8},
    {"U64", tensor_dtype::u64, 8},
};

const dtype_entry* dtype_by_name(const std::string& name) {
  for (const dtype_entry& entry : dtypes) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

const dtype_entry& dtype_info(tensor_dtype dtype) {
  for (const dtype_entry& entry : dtypes) {
    if (entry.dtype == dtype) return entry;
  }
  return dtypes[0];  // unreachable: every enumerator has an entry
}

std::string quote_name(const std::string& name) { return "\"" + printable(name) + "\""; }

// A tensor as the header describes it, before its claims are checked against each other.
struct tensor_entry {
  std::string name;
  std::string dtype;
  std::vector<uint64_t> shape;
  std::vector<uint64_t> offsets;
  bool has_dtype = false, has_shape = false, has_offsets = false;
};

// Reads the header in one pass without building a tree: the format's nesting is fixed (an
// object of objects whose fields are a string or arrays of integers), so anything deeper or of
// another type is refused at its first byte, whatever follows. Nothing is stored beyond the
// bounds above.
struct header_reader {
  enum class place {
    top,       // before the top-level object
    entries,   // in the top-level object
    tensor,    // in a tensor's object
    metadata,  // in __metadata__
    shape,     // in a tensor's shape array
    offsets,   // in a tensor's data_offsets array
    done,      // after the top-level object
  };
  place where = place::top;
  std::string last_key;          // the last key read at the current level
  std::set<std::string> names;   // of the top-level object, __metadata__ included
  std::set<std::string> fields;  // of the current tensor's object
  tensor_entry tensor;
  std::vector<tensor_entry> tensors;
  std::map<std::string, std::string> metadata;
  size_t metadata_bytes = 0;
  std::string error;

  bool fail(std::string reason) {
    error = std::move(reason);
    return false;
  }
  std::string field_owner() const { return "tensor " + quote_name(tensor.name); }

  // A value that is not an object or an array, or the start of one, at the current place.
  bool value(const char* kind, const std::string* text, const uint64_t* unsigned_number,
             bool negative_number) {
    switch (where) {
      case place::top:
      case place::done:
        return fail("the header is not a JSON object");
      case place::entries:
        return fail(last_key == "__metadata__"
                        ? "__metadata__ is not an object"
                        : "entry " + quote_name(last_key) + " is not an object");
      case place::metadata:
        if (text == nullptr) {
          return fail("__metadata__ value of " + quote_name(last_key) + " is " + kind +
                      ", not a string");
        }
        metadata_bytes += last_key.size() + text->size();
        if (metadata_bytes > max_metadata_bytes) {
          return fail("__metadata__ holds more than " + std::to_string(max_metadata_bytes) +
                      " bytes");
        }
        metadata[last_key] = *text;
        return true;
      case place::tensor:
        if (last_key == "dtype") {
          if (text == nullptr) return fail(field_owner() + ": dtype is " + kind + ", not a string");
          tensor.dtype = *text;
          tensor.has_dtype = true;
          return true;
        }
        return fail(field_owner() + ": " + last_key + " is " + kind + ", not an array");
      case place::shape:
      case place::offsets: {
        const char* what = where == place::shape ? "shape" : "data_offsets";
        if (negative_number) {
          return fail(field_owner() + ": " + what + " holds a negative number");
        }
        if (unsigned_number == nullptr) {
          return fail(field_owner() + ": " + what + " holds " + kind + ", not an integer");
        }
        std::vector<uint64_t>& list = where == place::shape ? tensor.shape : tensor.offsets;
        if (where == place::shape && list.size() >= max_dimensions) {
          return fail(field_owner() + ": shape has more than " + std::to_string(max_dimensions) +
                      " dimensions");
        }
        if (where == place::offsets && list.size() >= 2) {
          return fail(field_owner() + ": data_offsets holds more than two numbers");
        }
        list.push_back(*unsigned_number);
        return true;
      }
    }
    return false;
  }

  bool null() { return value("null", nullptr, nullptr, false); }
  bool boolean(bool) { return value("a boolean", nullptr, nullptr, false); }
  bool number_integer(nlohmann::json::number_integer_t n) {
    if (n >= 0) {
      const uint64_t u = static_cast<uint64_t>(n);
      return value("a number", nullptr, &u, false);
    }
    return value("a negative number", nullptr, nullptr, true);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t n) {
    const uint64_t u = n;
    return value("a number", nullptr, &u, false);
  }
  bool number_float(nlohmann::json::number_float_t, const std::string&) {
    return value("a fraction or a number too large", nullptr, nullptr, false);
  }
  bool string(std::string& text) { return value("a string", &text, nullptr, false); }
  bool binary(nlohmann::json::binary_t&) { return value("binary", nullptr, nullptr, false); }

  bool start_object(size_t) {
    switch (where) {
      case place::top:
        where = place::entries;
        return true;
      case place::entries:
        if (last_key == "__metadata__") {
          where = place::metadata;
        } else {
          where = place::tensor;
          tensor = tensor_entry();
          tensor.name = last_key;
          fields.clear();
        }
        return true;
      default:
        return value("an object", nullptr, nullptr, false);
    }
  }
  bool start_array(size_t) {
    if (where == place::tensor && (last_key == "shape" || last_key == "data_offsets")) {
      where = last_key == "shape" ? place::shape : place::offsets;
      (last_key == "shape" ? tensor.has_shape : tensor.has_offsets) = true;
      return true;
    }
    return value("an array", nullptr, nullptr, false);
  }
  bool end_array() {
    if (where == place::offsets && tensor.offsets.size() != 2) {
      return fail(field_owner() + ": data_offsets holds " + std::to_string(tensor.offsets.size()) +
                  " numbers, not two");
    }
    where = place::tensor;
    return true;
  }
  bool end_object() {
    switch (where) {
      case place::entries:
        where = place::done;
        return true;
      case place::metadata:
        where = place::entries;
        return true;
      case place::tensor:
        if (!tensor.has_dtype || !tensor.has_shape || !tensor.has_offsets) {
          return fail(field_owner() + " lacks " +
                      (!tensor.has_dtype   ? "dtype"
                       : !tensor.has_shape ? "shape"
                                           : "data_offsets"));
        }
        tensors.push_back(std::move(tensor));
        where = place::entries;
        return true;
      default:
        return fail("the header's objects do not close as they opened");
    }
  }
  bool key_read(std::string& name) {
    last_key = name;
    switch (where) {
      case place::entries:
        if (!names.insert(name).second) return fail("entry " + quote_name(name) + " appears twice");
        if (name.size() > max_name_bytes) {
          return fail("a tensor name of " + std::to_string(name.size()) +
                      " bytes is longer than the " + std::to_string(max_name_bytes) + " allowed");
        }
        if (name != "__metadata__" && names.size() > max_tensors) {
          return fail("more than " + std::to_string(max_tensors) + " tensors");
        }
        return true;
      case place::metadata:
        if (metadata.count(name) != 0) {
          return fail("__metadata__ key " + quote_name(name) + " appears twice");
        }
        if (metadata.size() >= max_metadata_entries) {
          return fail("__metadata__ holds more than " + std::to_string(max_metadata_entries) +
                      " entries");
        }
        return true;
      case place::tensor:
        if (name != "dtype" && name != "shape" && name != "data_offsets") {
          return fail(field_owner() + " has an unknown field " + quote_name(name));
        }
        if (!fields.insert(name).second) {
          return fail(field_owner() + " has " + name + " twice");
        }
        return true;
      default:
        return fail("the header's objects do not close as they opened");
    }
  }
  bool key(std::string& name) { return key_read(name); }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The library's message quotes the input around the error; printable() keeps it one line.
    (void)position;
    return fail("the header is not valid JSON: " + printable(e.what(), 160));
  }
};

// Whether no stretch of the JSON text from the start of one string, number or literal to the
// start of the next is longer than limit, judged without parsing; false with *at the start of
// the first that is.
bool stretches_within(const unsigned char* text, size_t size, size_t limit, size_t* at) {
  size_t start = 0;
  bool in_string = false, in_literal = false;
  for (size_t i = 0; i < size; ++i) {
    const unsigned char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      in_literal = false;
      start = i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '}' ||
               c == '[' || c == ']' || c == ':' || c == ',') {
      in_literal = false;
    } else if (!in_literal) {
      in_literal = true;
      start = i;
    }
    if (i - start >= limit) {
      *at = start;
      return false;
    }
  }
  return true;
}

// The element count of shape times size, or false when it does not fit in 64 bits.
bool byte_count(const std::vector<uint64_t>& shape, size_t size, uint64_t* bytes) {
  uint64_t count = 1;
  for (uint64_t dimension : shape) {
    if (dimension != 0 && count > std::numeric_limits<uint64_t>::max() / dimension) return false;
    count *= dimension;
  }
  if (count > std::numeric_limits<uint64_t>::max() / size) return false;
  *bytes = count * size;
  return true;
}

// Checks every tensor's claims against its dtype, its shape and the buffer, and fills *file.
bool check_tensors(std::vector<tensor_entry>& entries, const unsigned char* buffer,
                   uint64_t buffer_bytes, safetensors_file* file, std::string* error) {
  for (const tensor_entry& entry : entries) {
    const std::string who = "tensor " + quote_name(entry.name);
    const dtype_entry* dtype = dtype_by_name(entry.dtype);
    if (dtype == nullptr) {
      *error = who + " has the unknown dtype " + quote_name(entry.dtype);
      return false;
    }
    uint64_t bytes = 0;
    if (!byte_count(entry.shape, dtype->size, &bytes)) {
      *error = who + ": its shape's size overflows 64 bits";
      return false;
    }
    for (uint64_t dimension : entry.shape) {
      if (dimension > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        *error = who + ": a dimension is too large";
        return false;
      }
    }
    const uint64_t begin = entry.offsets[0], end = entry.offsets[1];
    if (end < begin) {
      *error = who + ": data_offsets end " + std::to_string(end) + " before begin " +
               std::to_string(begin);
      return false;
    }
    if (end - begin != bytes) {
      *error = who + ": its shape and dtype make " + std::to_string(bytes) +
               " bytes but data_offsets span " + std::to_string(end - begin);
      return false;
    }
    if (end > buffer_bytes) {
      *error = who + ": data_offsets end " + std::to_string(end) + " past the " +
               std::to_string(buffer_bytes) + " bytes of data";
      return false;
    }
  }

  // The tensors must tile the buffer exactly: no byte of it unaccounted for (where a second
  // payload could hide) and none claimed twice.
  std::vector<const tensor_entry*> order;
  order.reserve(entries.size());
  for (const tensor_entry& entry : entries) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](const tensor_entry* a, const tensor_entry* b) {
    return a->offsets != b->offsets ? a->offsets < b->offsets : a->name < b->name;
  });
  uint64_t at = 0;
  const tensor_entry* previous = nullptr;
  for (const tensor_entry* entry : order) {
    const uint64_t begin = entry->offsets[0];
    if (begin > at) {
      *error = "a gap in the data: bytes " + std::to_string(at) + " to " + std::to_string(begin) +
               " belong to no tensor (before tensor " + quote_name(entry->name) + ")";
      return false;
    }
    if (begin < at) {
      *error = "tensor " + quote_name(entry->name) + " overlaps tensor " +
               quote_name(previous->name) + ": it begins at " + std::to_string(begin) +
               ", before " + std::to_string(at);
      return false;
    }
    at = entry->offsets[1];
    previous = entry;
  }
  if (at != buffer_bytes) {
    *error = "the tensors end at byte " + std::to_string(at) + " of the data but it has " +
             std::to_string(buffer_bytes) + " bytes";
    return false;
  }

  for (tensor_entry& entry : entries) {
    tensor_view view;
    const dtype_entry* dtype = dtype_by_name(entry.dtype);
    view.dtype = dtype->dtype;
    view.shape.assign(entry.shape.begin(), entry.shape.end());
    view.bytes = static_cast<size_t>(entry.offsets[1] - entry.offsets[0]);
    view.data = buffer + entry.offsets[0];
    view.aligned = reinterpret_cast<uintptr_t>(view.data) % dtype->size == 0;
    file->tensors.emplace(std::move(entry.name), std::move(view));
  }
  return true;
}

}  // namespace

size_t dtype_size(tensor_dtype dtype) { return dtype_info(dtype).size; }

const char* dtype_name(tensor_dtype dtype) { return dtype_info(dtype).name; }

safetensors_file::safetensors_file(safetensors_file&& other) noexcept
    : map_address(std::exchange(other.map_address, nullptr)),
      map_length(std::exchange(other.map_length, 0)),
      tensors(std::move(other.tensors)),
      metadata(std::move(other.metadata)) {
  other.tensors.clear();
  other.metadata.clear();
}

safetensors_file& safetensors_file::operator=(safetensors_file&& other) noexcept {
  if (this != &other) {
    if (map_address != nullptr) munmap(map_address, map_length);
    map_address = std::exchange(other.map_address, nullptr);
    map_length = std::exchange(other.map_length, 0);
    tensors = std::move(other.tensors);
    metadata = std::move(other.metadata);
    other.tensors.clear();
    other.metadata.clear();
  }
  return *this;
}

safetensors_file::~safetensors_file() {
  if (map_address != nullptr) munmap(map_address, map_length);
}

bool parse_safetensors(const unsigned char* bytes, size_t size, safetensors_file* file,
                       std::string* error) {
  *file = safetensors_file();
  if (size < 8) {
    *error = "the file's " + std::to_string(size) + " bytes are too few for the header length";
    return false;
  }
  uint64_t header_bytes = 0;
  for (int i = 7; i >= 0; --i) header_bytes = header_bytes << 8 | bytes[i];
  // Both sides stay far below 2^64: size is what memory holds, and the limit is checked first.
  if (header_bytes > max_header_bytes) {
    *error = "header length " + std::to_string(header_bytes) + " exceeds the limit of " +
             std::to_string(max_header_bytes) + " bytes";
    return false;
  }
  if (header_bytes > size - 8) {
    *error = "header length " + std::to_string(header_bytes) + " exceeds the file's " +
             std::to_string(size) + " bytes";
    return false;
  }
  const unsigned char* header = bytes + 8;
  size_t bad = 0;
  if (!is_valid_utf8(header, header_bytes, &bad)) {
    *error = "the header is not valid UTF-8 at byte " + std::to_string(bad);
    return false;
  }
  // Writers put nothing before the object, and a header that is not one need not be parsed.
  if (header_bytes == 0 || header[0] != '{') {
    *error = "the header is not a JSON object: it does not begin with '{'";
    return false;
  }

  if (!stretches_within(header, header_bytes, max_token_bytes, &bad)) {
    *error = "the header runs more than " + std::to_string(max_token_bytes) +
             " bytes from one value to the next, from byte " + std::to_string(bad);
    return false;
  }

  header_reader reader;
  try {
    const char* text = reinterpret_cast<const char*>(header);
    if (!nlohmann::json::sax_parse(text, text + header_bytes, &reader)) {
      *error = reader.error.empty() ? "the header is not valid JSON" : reader.error;
      return false;
    }
  } catch (const std::exception& e) {  // memory, or a parser fault the reader did not foresee
    *error = std::string("the header cannot be read: ") + printable(e.what(), 160);
    return false;
  }

  safetensors_file checked;
  if (!check_tensors(reader.tensors, header + header_bytes, size - 8 - header_bytes, &checked,
                     error)) {
    return false;
  }
  checked.metadata = std::move(reader.metadata);
  *file = std::move(checked);
  return true;
}

bool open_safetensors(const std::string& path, safetensors_file* file, std::string* error) {
  *file = safetensors_file();
  // Non-blocking, so that a FIFO put where the weights belong is refused instead of waited on.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = std::string("cannot be examined: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "is not a regular file";
    close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  if (size < 8) {  // mmap refuses an empty mapping, and the length needs 8 bytes anyway
    close(fd);
    *error = "the file's " + std::to_string(size) + " bytes are too few for the header length";
    return false;
  }
  // Private and read-only: the weights are never written, and the hub's blobs are shared by
  // every snapshot. A file cut short by another process while mapped would still fault on
  // access; the hub's cache never rewrites a blob in place (it renames complete downloads).
  void* address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int map_errno = errno;
  close(fd);
  if (address == MAP_FAILED) {
    *error = std::string("cannot be mapped: ") + std::strerror(map_errno);
    return false;
  }
  safetensors_file parsed;
  if (!parse_safetensors(static_cast<const unsigned char*>(address), size, &parsed, error)) {
    munmap(address, size);
    return false;
  }
  parsed.map_address = address;
  parsed.map_length = size;
  *file = std::move(parsed);
  return true;
}

const tensor_view* find_tensor(const safetensors_file& file, const std::string& name) {
  const auto found = file.tensors.find(name);
  return found == file.tensors.end() ? nullptr : &found->second;
}

namespace {

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1F;
  uint32_t mantissa = h & 0x3FF;
  uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000 | mantissa << 13;  // infinity or NaN
  } else if (exponent != 0) {
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  } else if (mantissa == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    int shift = 0;
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      ++shift;
    }
    bits = sign | static_cast<uint32_t>(113 - shift) << 23 | (mantissa & 0x3FF) << 13;
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

bool copy_to_f32(const tensor_view& tensor, float* out, std::string* error) {
  const size_t size = dtype_size(tensor.dtype);
  const size_t count = tensor.bytes / size;
  if (tensor.dtype == tensor_dtype::f32) {
    if (count > 0) std::memcpy(out, tensor.data, tensor.bytes);
  } else if (tensor.dtype == tensor_dtype::f16 || tensor.dtype == tensor_dtype::bf16) {
    for (size_t i = 0; i < count; ++i) {
      // Little-endian on disk, whatever the host; read byte by byte, so alignment is moot.
      const uint16_t h = static_cast<uint16_t>(tensor.data[2 * i] | tensor.data[2 * i + 1] << 8);
      if (tensor.dtype == tensor_dtype::f16) {
        out[i] = half_to_float(h);
      } else {
        const uint32_t bits = static_cast<uint32_t>(h) << 16;
        std::memcpy(&out[i], &bits, sizeof bits);
      }
    }
  } else {
    *error = std::string("dtype ") + dtype_name(tensor.dtype) + " is not a floating-point type " +
             "the engine reads (F32, F16, BF16)";
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(out[i])) {
      *error = "element " + std::to_string(i) + " is " + (std::isnan(out[i]) ? "NaN" : "infinite");
      return false;
    }
  }
  return true;
}

}  // namespace velmora::wav2vec2
