// The SHA-256 checksums by which the hub names large files, for the fetcher alone.
#ifndef VELMORA_HUB_FILE_DIGEST_H_
#define VELMORA_HUB_FILE_DIGEST_H_

#include <string>

// Whether the file's content matches a 64-hex ETag: the SHA-256 of the content (an LFS file),
// or, for files of at most 10 MiB, of "blob <size>\0" and the content (a file's git object
// name in the hub's SHA-256 repositories), as the hub's client accepts. *actual gets the
// content's SHA-256. False with the reason in *error when the file cannot be read.
bool file_matches_sha256(const std::string& path, const std::string& etag, bool* matches,
                         std::string* actual, std::string* error);

// Whether text is 64 lowercase hexadecimal digits, as an ETag that is a SHA-256.
bool is_sha256_hex(const std::string& text);

#endif  // VELMORA_HUB_FILE_DIGEST_H_
