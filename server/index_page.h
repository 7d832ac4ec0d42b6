// The built-in HTML page of the root path, documenting both endpoints with a test form.
#ifndef VELMORA_SERVER_INDEX_PAGE_H_
#define VELMORA_SERVER_INDEX_PAGE_H_

#include <httplib.h>

#include <string>

// Builds the page text; port appears in its two curl examples.
std::string build_index_page(int port);

// Answers the page with "text/html".
void serve_index_page(const httplib::Request& request, httplib::Response& response,
                      const std::string& page);

#endif  // VELMORA_SERVER_INDEX_PAGE_H_
