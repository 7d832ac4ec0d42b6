// Looking up the parts of a multipart form.
#ifndef VELMORA_SERVER_FORM_PARTS_H_
#define VELMORA_SERVER_FORM_PARTS_H_

#include <httplib.h>

#include <string>

// The first part of that name (a file part or a plain field), or null when the form has none.
// The pointer is valid as long as request.
const httplib::MultipartFormData* find_form_part(const httplib::Request& request,
                                                 const std::string& name);

#endif  // VELMORA_SERVER_FORM_PARTS_H_
