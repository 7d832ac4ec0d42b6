// A time limit on receiving each request. The HTTP library serves a connection on one worker
// thread from its first byte to its close, and its read time-out restarts with every byte that
// arrives, so a client that sends its request a byte every few seconds holds a worker for as
// long as it likes. A watcher thread closes every connection whose current request has not
// fully arrived timeout_s seconds after it began: after the connection was accepted, or after
// the answer to its previous request was sent. Time spent on a request once it has arrived
// (waiting for the engine, transcribing, writing the answer) does not count.
//
// The library does not hand out its connections' sockets, so the watcher finds them among the
// process's open descriptors (the connected sockets on the listening port) and matches them to
// requests by the client's address and port.
#ifndef VELMORA_SERVER_REQUEST_DEADLINE_H_
#define VELMORA_SERVER_REQUEST_DEADLINE_H_

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// One connection as the watcher knows it.
struct watched_connection {
  int fd = -1;                // its socket, once a scan has found it
  ino_t inode = 0;            // the socket's inode: tells a reused descriptor number apart
  bool request_read = false;  // the current request has arrived; its handling does not count
  bool cut = false;           // the watcher has closed it
  uint64_t last_scan = 0;     // the number of the watcher's last scan that found it open
  std::chrono::steady_clock::time_point since;    // when the current request began to arrive
  std::chrono::steady_clock::time_point touched;  // the last time anything saw it
};

struct request_deadline {
  int timeout_s = 120;  // seconds a request may take to arrive
  int port = 0;         // local port of the connections watched

  std::mutex lock;  // guards the members below
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::string, watched_connection> connections;  // by the client's "address port"

  std::thread watcher;
};

// Starts the watcher for the connections accepted on listen_fd, a bound listening socket.
// Returns false when the socket's port cannot be read.
bool start_request_deadline(request_deadline& deadline, int listen_fd, int timeout_s);

// Stops the watcher and waits for it to end.
void stop_request_deadline(request_deadline& deadline);

// The hooks, each called on the worker thread of the request. note_request_head when the head
// has been read (a request without a body has then arrived), note_request_read when a route's
// handler starts (its body has arrived), note_answer_sent when the answer has been written
// (the connection's next request begins).
void note_request_head(request_deadline& deadline, const httplib::Request& request);
void note_request_read(request_deadline& deadline, const httplib::Request& request);
void note_answer_sent(request_deadline& deadline, const httplib::Request& request);

#endif  // VELMORA_SERVER_REQUEST_DEADLINE_H_
