#include "server/request_deadline.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "server/request_head.h"

namespace {

using steady = std::chrono::steady_clock;

// How often the watcher looks: a connection is closed within this long after its time is up.
constexpr std::chrono::milliseconds scan_interval{1000};

std::string connection_key(const std::string& address, int port) {
  return address + " " + std::to_string(port);
}

int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

// The client's "address port" of fd when it is a connected socket on the local port; written
// as the library writes a request's remote address, so that the two can be matched.
bool peer_key(int fd, int port, std::string& key) {
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      port_of(local) != port) {
    return false;
  }
  sockaddr_storage peer{};
  socklen_t peer_size = sizeof peer;
  // The listening socket itself has no peer.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return false;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), peer_size, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return false;
  }
  key = connection_key(host, port_of(peer));
  return true;
}

struct open_socket {
  int fd = -1;
  ino_t inode = 0;
  std::string key;  // empty for a socket that is no connection of the listener
};

// The listener's connections open now. known carries what the last scan learnt about each
// descriptor, so that a socket seen before costs one fstat.
std::vector<open_socket> open_connections(int port, std::map<int, open_socket>& known) {
  std::vector<open_socket> found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  std::map<int, open_socket> now_known;
  const int own_fd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number == own_fd) continue;
    const int fd = static_cast<int>(number);
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    open_socket socket_seen;
    const auto before = known.find(fd);
    if (before != known.end() && before->second.inode == status.st_ino) {
      socket_seen = before->second;
    } else {
      socket_seen.fd = fd;
      socket_seen.inode = status.st_ino;
      if (!peer_key(fd, port, socket_seen.key)) socket_seen.key.clear();
    }
    now_known[fd] = socket_seen;
    if (!socket_seen.key.empty()) found.push_back(socket_seen);
  }
  closedir(dir);
  known.swap(now_known);
  return found;
}

void scan_once(request_deadline& deadline, std::map<int, open_socket>& known, uint64_t scan) {
  const steady::time_point start = steady::now();
  const std::vector<open_socket> open = open_connections(deadline.port, known);
  const auto limit = std::chrono::seconds(deadline.timeout_s);
  std::vector<open_socket> overdue;
  {
    std::lock_guard<std::mutex> hold(deadline.lock);
    for (const open_socket& found : open) {
      const auto emplaced = deadline.connections.try_emplace(found.key);
      watched_connection& c = emplaced.first->second;
      bool fresh = emplaced.second;
      // The same client address and port on another socket: a new connection.
      if (!fresh && c.inode != 0 && c.inode != found.inode) {
        c = watched_connection{};
        fresh = true;
      }
      // One that a hook met first keeps the time the hook gave it.
      if (fresh) c.since = c.touched = start;
      c.fd = found.fd;
      c.inode = found.inode;
      c.last_scan = scan;
    }
    for (auto at = deadline.connections.begin(); at != deadline.connections.end();) {
      watched_connection& c = at->second;
      if (c.last_scan != scan) {
        // Gone, unless a hook met it after the scan began: a connection too young to be found.
        at = c.touched < start ? deadline.connections.erase(at) : std::next(at);
        continue;
      }
      if (!c.request_read && !c.cut && start - c.since > limit) {
        c.cut = true;
        overdue.push_back({c.fd, c.inode, at->first});
      }
      ++at;
    }
  }
  for (const open_socket& late : overdue) {
    // The worker may have closed it meanwhile, and the number may belong to another socket.
    struct stat status;
    if (fstat(late.fd, &status) != 0 || status.st_ino != late.inode) continue;
    // The worker thread then reads the end of the stream, gives up the request and closes.
    shutdown(late.fd, SHUT_RDWR);
    std::fprintf(stderr, "error: closed the connection of %s: no whole request within %d s\n",
                 late.key.c_str(), deadline.timeout_s);
  }
}

void watch(request_deadline& deadline) {
  std::map<int, open_socket> known;
  uint64_t scan = 0;
  std::unique_lock<std::mutex> hold(deadline.lock);
  while (!deadline.stopping) {
    deadline.wake.wait_for(hold, scan_interval);
    if (deadline.stopping) break;
    hold.unlock();
    scan_once(deadline, known, ++scan);
    hold.lock();
  }
}

template <typename Change>
void update(request_deadline& deadline, const httplib::Request& request, Change change) {
  // A request that the library could not parse carries no address.
  if (request.remote_addr.empty()) return;
  const steady::time_point now = steady::now();
  std::lock_guard<std::mutex> hold(deadline.lock);
  auto [at, fresh] =
      deadline.connections.try_emplace(connection_key(request.remote_addr, request.remote_port));
  if (fresh) at->second.since = now;
  at->second.touched = now;
  change(at->second, now);
}

}  // namespace

bool start_request_deadline(request_deadline& deadline, int listen_fd, int timeout_s) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return false;
  deadline.port = port_of(local);
  deadline.timeout_s = timeout_s;
  if (deadline.port < 0) return false;
  deadline.watcher = std::thread(watch, std::ref(deadline));
  return true;
}

void stop_request_deadline(request_deadline& deadline) {
  {
    std::lock_guard<std::mutex> hold(deadline.lock);
    deadline.stopping = true;
  }
  deadline.wake.notify_all();
  if (deadline.watcher.joinable()) deadline.watcher.join();
}

void note_request_head(request_deadline& deadline, const httplib::Request& request) {
  if (request_has_body(request)) return;
  update(deadline, request, [](watched_connection& c, steady::time_point) {
    c.request_read = true;
  });
}

void note_request_read(request_deadline& deadline, const httplib::Request& request) {
  update(deadline, request, [](watched_connection& c, steady::time_point) {
    c.request_read = true;
  });
}

void note_answer_sent(request_deadline& deadline, const httplib::Request& request) {
  update(deadline, request, [](watched_connection& c, steady::time_point now) {
    c.request_read = false;
    c.since = now;
  });
}
