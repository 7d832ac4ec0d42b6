// The names of the server's routes, as the route table gives them to the transport
// (route_policy::label) and as the request log, the metrics and the checks on a head read them.
#ifndef VELMORA_SERVER_ROUTE_NAMES_H_
#define VELMORA_SERVER_ROUTE_NAMES_H_

constexpr const char* route_page = "page";
constexpr const char* route_health = "health";
constexpr const char* route_metrics = "metrics";
constexpr const char* route_preflight = "preflight";
constexpr const char* route_inference = "inference";
constexpr const char* route_reload = "reload";
constexpr const char* route_live = "live";

#endif  // VELMORA_SERVER_ROUTE_NAMES_H_
