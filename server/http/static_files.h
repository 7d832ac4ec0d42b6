// Files of the public folder, served as they are for GET and HEAD before any route is asked.
#ifndef VELMORA_SERVER_HTTP_STATIC_FILES_H_
#define VELMORA_SERVER_HTTP_STATIC_FILES_H_

#include <string>

#include "server/http/answer.h"
#include "server/http/request.h"

// Whether request.path (percent-decoded) names a regular file under folder: a path ending in
// "/" names its "index.html". Paths that climb above the folder ("/../x", "/a/../../x") name
// nothing; "." segments and ".." that stay inside are allowed. On true, file_path is the file.
bool find_public_file(const std::string& folder, const std::string& path, std::string& file_path);

// Answers the file with a content type chosen by its extension (text/plain for one not known).
// A "Range: bytes=..." header gets 206 with the bytes asked for (one range: Content-Range;
// several: a multipart/byteranges body), and a range that starts past the end 416, which the
// error hook turns into its not-found page. False when the file cannot be read.
bool answer_public_file(const http_request& request, const std::string& file_path,
                        http_answer& answer);

#endif  // VELMORA_SERVER_HTTP_STATIC_FILES_H_
