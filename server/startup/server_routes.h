// The server's routes: which handler serves which path under the settings, bound to the
// service state.
#ifndef VELMORA_SERVER_SERVER_ROUTES_H_
#define VELMORA_SERVER_SERVER_ROUTES_H_

#include <string>

#include "server/http/routes.h"
#include "server/service/service_state.h"

// Compiles the route table: GET request_path + "/" (the page) and + "/health", OPTIONS and POST
// request_path + inference_path, POST request_path + "/load". The engine routes run on the
// blocking threads through the engine queue. state and index_page must outlive the table. False,
// with one line in error (without "error: ") naming the option whose path is no regular
// expression; a fault in a route led by the request path alone is the request path's own.
bool build_route_table(service_state& state, const std::string& index_page, route_table& table,
                       std::string& error);

#endif  // VELMORA_SERVER_SERVER_ROUTES_H_
