// Talking to a running server over loopback HTTP.
#ifndef VELMORA_TESTS_SUPPORT_HTTP_SESSION_H_
#define VELMORA_TESTS_SUPPORT_HTTP_SESSION_H_

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

// A client for the server with time-outs long enough for a sanitizer build.
std::unique_ptr<httplib::Client> client_for(const server_process& server);

// The multipart part "file" holding content.
httplib::MultipartFormData file_part(const std::string& content,
                                     const std::string& filename = "speech.wav");

// A plain form field.
httplib::MultipartFormData form_field(const std::string& name, const std::string& value);

// POSTs a multipart form; the result is empty when the connection failed.
httplib::Result post_form(const server_process& server, const std::string& path,
                          const httplib::MultipartFormDataItems& items);

// Sends request bytes as they are and returns everything the server sent back before it
// closed the connection, its answer was complete, or a few seconds passed in silence.
std::string raw_exchange(const server_process& server, const std::string& request);

#endif  // VELMORA_TESTS_SUPPORT_HTTP_SESSION_H_
