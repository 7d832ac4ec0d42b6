#include "server/form_parts.h"

const httplib::MultipartFormData* find_form_part(const httplib::Request& request,
                                                 const std::string& name) {
  // Parts are kept in a multimap by name, in the order they came: the lower bound is the first.
  const auto found = request.files.lower_bound(name);
  if (found == request.files.end() || found->first != name) return nullptr;
  return &found->second;
}
