// Files of the public folder, served as they are for GET and HEAD before any route is asked.
#ifndef VELMORA_SERVER_HTTP_STATIC_FILES_H_
#define VELMORA_SERVER_HTTP_STATIC_FILES_H_

#include <cstddef>
#include <string>

#include "server/http/answer.h"
#include "server/http/request.h"

// The most ranges one request may ask for; a longer list gets the whole file.
constexpr size_t max_ranges = 16;

// Whether request.path (percent-decoded) names a regular file under folder: a path ending in
// "/" names its "index.html". Paths that climb above the folder ("/../x", "/a/../../x") name
// nothing; "." segments and ".." that stay inside are allowed. A symbolic link is followed
// only where it leads to a file inside the folder (the folder's own real path): one that leads
// out of it names nothing. On true, file_path is the file.
bool find_public_file(const std::string& folder, const std::string& path, std::string& file_path);

// Answers the file with a content type chosen by its extension (text/plain for one not known).
// A "Range: bytes=..." header gets 206 with the bytes asked for (one range: Content-Range;
// several: a multipart/byteranges body), and a range that starts past the end 416, which the
// error hook turns into its not-found page. More than max_ranges ranges, or ranges that share a
// byte, get the whole file (200), as a short header could otherwise ask for many times the
// file: an answer is never larger than the file and a part head per range. Only the bytes
// answered are read; they are held in the answer until it is written. False when the file
// cannot be read.
bool answer_public_file(const http_request& request, const std::string& file_path,
                        http_answer& answer);

#endif  // VELMORA_SERVER_HTTP_STATIC_FILES_H_
