/*
 * Sizes the worker pool from the settings and raises the backlog of a socket that already listens.
 */
#include "server/listener_setup.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

size_t http_worker_count(const server_settings& server) {
  // hardware_concurrency() may return 0 when the count is unknown; with max_queue 10 that gives 10
  // + 1 + 32 = 43.
  const size_t others = std::max(32u, std::thread::hardware_concurrency());
  return static_cast<size_t>(server.max_queue) + 1 + others;
}

bool widen_backlog(int listen_fd) {
  if (listen(listen_fd, listen_backlog) == 0) return true;
  std::fprintf(stderr, "error: cannot raise the listen backlog to %d: %s\n", listen_backlog,
               std::strerror(errno));
  return false;
}
