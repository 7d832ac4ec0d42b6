// Form fields of an inference request that override decoding settings for that request.
#ifndef VELMORA_SERVER_REQUEST_FIELDS_H_
#define VELMORA_SERVER_REQUEST_FIELDS_H_

#include <httplib.h>

#include "server/settings.h"

// Copies the request's form fields into settings. Throws std::invalid_argument or
// std::out_of_range for a number field that cannot be converted; fields before it stay set.
void apply_request_fields(const httplib::Request& request, decode_settings& settings);

#endif  // VELMORA_SERVER_REQUEST_FIELDS_H_
