// placeholder until the handlers land
#include "server/request_fields.h"
#include "server/request_fields.h"
void apply_request_fields(const httplib::Request&, decode_settings&) {}
