// The built-in HTML page of the root path, documenting both endpoints with a test form.
#ifndef VELMORA_SERVER_INDEX_PAGE_H_
#define VELMORA_SERVER_INDEX_PAGE_H_

#include <string>

#include "server/http/answer.h"

// Builds the page text: port appears in its two curl examples, and the routes' paths
// (request_path + inference_path, request_path + "/load", request_path + "/live") in its
// headings, examples, form and microphone button, whose script streams the microphone to the
// live route of the host the page came from. Paths are regular expressions: each is shown as a
// plain path that its route matches (see route_example; a plain path is shown as written). A
// path without such an instance is shown as the expression it is, and when that is the
// inference or the live route's, the form posts to "/inference" (the button connects to
// "/live") under the request path's own instance (or under none, when the request path has
// none either): the default route, the one a reader of the page tries first.
std::string build_index_page(int port, const std::string& request_path = "",
                             const std::string& inference_path = "/inference");

// Answers the page with "text/html".
void serve_index_page(const http_request& request, http_answer& response, const std::string& page);

#endif  // VELMORA_SERVER_INDEX_PAGE_H_
