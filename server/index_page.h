// The built-in HTML page of the root path, documenting both endpoints with a test form.
#ifndef VELMORA_SERVER_INDEX_PAGE_H_
#define VELMORA_SERVER_INDEX_PAGE_H_

#include <string>

#include "server/http/answer.h"

// Builds the page text: port appears in its two curl examples, and the routes' paths
// (request_path + inference_path, request_path + "/load") in its headings, examples and form,
// as written on the command line (a "/:name" segment stays as it is: a path that the route
// also matches).
std::string build_index_page(int port, const std::string& request_path = "",
                             const std::string& inference_path = "/inference");

// Answers the page with "text/html".
void serve_index_page(const http_request& request, http_answer& response, const std::string& page);

#endif  // VELMORA_SERVER_INDEX_PAGE_H_
