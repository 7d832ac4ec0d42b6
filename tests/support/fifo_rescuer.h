// Ends a wait in open() on a FIFO, so that code that should never wait there fails a test
// instead of hanging it.
#ifndef VELMORA_TESTS_SUPPORT_FIFO_RESCUER_H_
#define VELMORA_TESTS_SUPPORT_FIFO_RESCUER_H_

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// From after_s seconds on, until it is destroyed, opens the write end of each FIFO again and
// again: a reader that waits in open() for a writer then gets end of file, and shows as a slow,
// failed case instead of a test that never ends.
class fifo_rescuer {
 public:
  fifo_rescuer(std::vector<std::string> fifos, int after_s);
  ~fifo_rescuer();
  fifo_rescuer(const fifo_rescuer&) = delete;
  fifo_rescuer& operator=(const fifo_rescuer&) = delete;

 private:
  std::vector<std::string> fifos_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

#endif  // VELMORA_TESTS_SUPPORT_FIFO_RESCUER_H_
