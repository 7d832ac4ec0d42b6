// The hooks around the routes that every request passes: the body screening and the access
// rules on its head, the bounded engine queue in front of the engine routes, and the notes of
// the request deadline.
#ifndef VELMORA_SERVER_REQUEST_GUARDS_H_
#define VELMORA_SERVER_REQUEST_GUARDS_H_

#include <httplib.h>

#include "server/engine_queue.h"
#include "server/request_deadline.h"
#include "server/service_state.h"

// The route handler of an engine route (inference, reload): answers a refusal that waited for
// the body, or runs handler in the engine queue.
httplib::Server::Handler engine_route(service_state& state, request_deadline& deadline,
                                      engine_handler handler);

// Sets the pre-routing hook (the body screening of request_limits.h, then the access rules),
// and the 100-continue, error and logging hooks of http. state and deadline must outlive the
// listener.
void install_request_guards(httplib::Server& http, const service_state& state,
                            request_deadline& deadline);

#endif  // VELMORA_SERVER_REQUEST_GUARDS_H_
