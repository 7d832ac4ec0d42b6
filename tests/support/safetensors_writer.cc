/*
 * Turns floats into little-endian element bytes and lays tensors out as one image: eight bytes of
 * header length, the JSON header, then the data. The header's offsets follow from the sizes of the
 * tensors before each one, so the data has to be joined in that same order. The length is written
 * last, over eight placeholder bytes.
 */
#include "tests/support/safetensors_writer.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace {

uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

void put_u16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value & 0xff));
  out->push_back(static_cast<char>(value >> 8));
}

// Finite values of a test's range only: no NaN handling, no overflow to infinity beyond what
// the rounding gives.
uint16_t to_f16(float value) {
  const uint32_t bits = bits_of(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  // The exponent moves from float's bias of 127 to half's 15: 1.0f has 127 stored, gets 15 here
  // and ends as 0x3c00.
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  uint32_t mantissa = bits & 0x7fffff;
  if ((bits & 0x7fffffff) == 0x7f800000) return sign | 0x7c00;  // infinity
  if ((bits & 0x7fffffff) > 0x7f800000) return sign | 0x7e00;   // NaN
  if (exponent >= 31) return sign | 0x7c00;
  if (exponent <= 0) {  // subnormal or zero
    // Below 2^-25, half the smallest subnormal, the value rounds to a zero that keeps its sign.
    if (exponent < -10) return sign;
    mantissa |= 0x800000;
    // With the implicit leading bit made explicit, the shift leaves units of 2^-24: that value has
    // exponent -9, so 0x800000 >> 23 gives 1.
    const int shift = 14 - exponent;
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1), midpoint = 1u << (shift - 1);
    if (rest > midpoint || (rest == midpoint && (half & 1))) ++half;
    return sign | static_cast<uint16_t>(half);
  }
  uint32_t half = static_cast<uint32_t>(exponent) << 10 | mantissa >> 13;
  const uint32_t rest = mantissa & 0x1fff;
  // A carry out of the mantissa runs into the exponent, as rounding needs: 65520 is a tie at
  // 0x7bff, which is odd, and becomes 0x7c00, infinity.
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return sign | static_cast<uint16_t>(half);
}

uint16_t to_bf16(float value) {
  const uint32_t bits = bits_of(value);
  // The quiet bit is set because a NaN whose payload lies in the dropped half would otherwise turn
  // into infinity.
  if ((bits & 0x7fffffff) > 0x7f800000) return static_cast<uint16_t>((bits >> 16) | 0x40);
  // Carries into the kept half when the dropped half is above 0x8000, or equal to it with the kept
  // half odd.
  const uint32_t rounding = 0x7fff + ((bits >> 16) & 1);
  return static_cast<uint16_t>((bits + rounding) >> 16);
}

}  // namespace

std::string f32_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  if (!values.empty()) std::memcpy(&out[0], values.data(), out.size());
  return out;
}

std::string f16_bytes(const std::vector<float>& values) {
  std::string out;
  for (float v : values) put_u16(&out, to_f16(v));
  return out;
}

std::string bf16_bytes(const std::vector<float>& values) {
  std::string out;
  for (float v : values) put_u16(&out, to_bf16(v));
  return out;
}

std::string safetensors_header(const std::vector<tensor_spec>& tensors,
                               const std::map<std::string, std::string>& metadata) {
  // Written by hand rather than through nlohmann::json, whose objects sort their keys: the
  // order of a file's entries is the writer's, and tests rely on it.
  std::string header = "{";
  if (!metadata.empty()) header += "\"__metadata__\":" + nlohmann::json(metadata).dump();
  size_t offset = 0;
  for (const tensor_spec& t : tensors) {
    if (header.size() > 1) header += ",";
    header += nlohmann::json(t.name).dump() + ":{\"dtype\":" + nlohmann::json(t.dtype).dump() +
              ",\"shape\":" + nlohmann::json(t.shape).dump() + ",\"data_offsets\":[" +
              std::to_string(offset) + "," + std::to_string(offset + t.data.size()) + "]}";
    offset += t.data.size();
  }
  return header + "}";
}

std::string safetensors_image(const std::string& header, const std::string& data, bool pad) {
  std::string text = header;
  // The outer remainder keeps an aligned header as it is: 13 bytes get 3 spaces, 16 get none. The
  // length field counts the spaces.
  if (pad) text.append((8 - text.size() % 8) % 8, ' ');
  return with_header_length(std::string(8, '\0') + text + data, text.size());
}

std::string safetensors_image(const std::vector<tensor_spec>& tensors,
                              const std::map<std::string, std::string>& metadata) {
  std::string data;
  for (const tensor_spec& t : tensors) data += t.data;
  return safetensors_image(safetensors_header(tensors, metadata), data);
}

std::string with_header_length(std::string image, uint64_t length) {
  // A shorter image grows to eight bytes so that the length has room.
  if (image.size() < 8) image.resize(8, '\0');
  for (int i = 0; i < 8; ++i) image[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  return image;
}
