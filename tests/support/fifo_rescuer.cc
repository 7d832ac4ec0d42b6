/*
 * A background thread checks the clock every 50 ms and, past the deadline, opens and closes each
 * FIFO for writing; the destructor sets the flag that ends the loop, then joins.
 */
#include "tests/support/fifo_rescuer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

fifo_rescuer::fifo_rescuer(std::vector<std::string> fifos, int after_s)
    : fifos_(std::move(fifos)), thread_([this, after_s] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(after_s);
        while (!done_) {
          if (std::chrono::steady_clock::now() >= deadline) {
            for (const std::string& f : fifos_) {
              // With O_NONBLOCK the open fails at once when nobody reads the FIFO, so this thread
              // cannot get stuck itself.
              const int fd = open(f.c_str(), O_WRONLY | O_NONBLOCK);
              if (fd >= 0) close(fd);
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }) {}

fifo_rescuer::~fifo_rescuer() {
  done_ = true;
  thread_.join();
}
