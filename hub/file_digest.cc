/*
 * Reads a file once and tells whether its content answers to a given ETag, feeding each block to
 * two SHA-256 contexts: one over the bare content, the other over a git blob header and the
 * content. Both results become lowercase hex, so comparing them with the ETag is plain string
 * equality. A mismatch is still a successful call, told through *matches; a false return means no
 * verdict was reached.
 */
#include "hub/file_digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace {

using digest_context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string hex(const unsigned char* bytes, unsigned length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: the byte 0x3f gives "3", then "f".
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string finish(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  return hex(digest, length);
}

}  // namespace

bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool file_matches_sha256(const std::string& path, const std::string& etag, bool* matches,
                         std::string* actual, std::string* error) {
  // Opened at its end, so that tellg gives the size, which the blob header needs before any
  // content is hashed.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  const auto size = static_cast<unsigned long long>(in.tellg());
  in.seekg(0);
  const bool git_blob_too = size <= 10ull * 1024 * 1024;

  digest_context content(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  digest_context blob(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!content || !blob || !EVP_DigestInit_ex(content.get(), EVP_sha256(), nullptr) ||
      !EVP_DigestInit_ex(blob.get(), EVP_sha256(), nullptr)) {
    *error = "OpenSSL could not start a SHA-256";
    return false;
  }
  // The NUL is part of the hashed header and is added by count, since a literal would stop at it:
  // a file of 5 bytes gives "blob 5" and the NUL, 7 bytes in all.
  const std::string blob_head = "blob " + std::to_string(size) + std::string(1, '\0');
  EVP_DigestUpdate(blob.get(), blob_head.data(), blob_head.size());

  std::vector<char> buffer(4 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    // A short last read sets the stream's fail state yet still delivers bytes, so the count
    // decides, not the state.
    if (got <= 0) break;
    EVP_DigestUpdate(content.get(), buffer.data(), static_cast<size_t>(got));
    if (git_blob_too) EVP_DigestUpdate(blob.get(), buffer.data(), static_cast<size_t>(got));
  }
  if (in.bad()) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  *actual = finish(content.get());
  *matches = *actual == etag || (git_blob_too && finish(blob.get()) == etag);
  return true;
}
