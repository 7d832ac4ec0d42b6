// placeholder until the handlers land
#include "server/index_page.h"
std::string build_index_page(int) { return "velmora"; }
void serve_index_page(const httplib::Request&, httplib::Response& response, const std::string& page) {
  response.set_content(page, "text/html");
}
