// The HTTP library's listener, sized for bursts: its worker pool and its accept backlog.
#ifndef VELMORA_SERVER_LISTENER_SETUP_H_
#define VELMORA_SERVER_LISTENER_SETUP_H_

#include <cstddef>

#include "server/settings.h"

// Connections the kernel may hold before the server accepts them, so that a burst of thousands
// of clients at once is queued rather than dropped. The kernel caps it at net.core.somaxconn
// (4096 by default since Linux 5.4).
constexpr int listen_backlog = 4096;

// The most worker threads the HTTP server makes. Every request in the engine queue (the running
// one and up to max_queue waiting) holds one; the page, preflights, health, static files and
// uploads still arriving get at least 32 more, or one per hardware thread when there are more.
size_t http_worker_count(const server_settings& server);

// Sets the backlog of listen_fd, which the library listens on with a small fixed one; Linux
// takes a second listen() on a listening socket as a change of its backlog. False, after a line
// on standard error, when the kernel refuses; the server then runs with the small backlog.
bool widen_backlog(int listen_fd);

#endif  // VELMORA_SERVER_LISTENER_SETUP_H_
