// A WebSocket session on a connection whose upgrade request has been read: private to
// server/http's request steps.
#ifndef VELMORA_SERVER_HTTP_WEBSOCKET_SESSION_H_
#define VELMORA_SERVER_HTTP_WEBSOCKET_SESSION_H_

#include <boost/beast/http.hpp>
#include <memory>

#include "server/http/connection.h"
#include "server/http/routes.h"

// Accepts the upgrade and serves the session with route's handler on the blocking pool until
// either side closes it, the connection fails, or a drain's end closes it (1001). The
// connection is done with afterwards.
asio::awaitable<void> serve_websocket(http_listener& listener, connection& c,
                                      beast::flat_buffer& buffer,
                                      beast::http::request<beast::http::string_body> upgrade,
                                      const compiled_route& route,
                                      std::shared_ptr<http_request> request);

#endif  // VELMORA_SERVER_HTTP_WEBSOCKET_SESSION_H_
