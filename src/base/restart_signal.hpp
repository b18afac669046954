#pragma once
// A watch cell holding a bool: operations store true to request a restart, the run loop waits.
#include <atomic>
#include <cstdint>

namespace korvo {

class RestartSignal {
 public:
  RestartSignal();
  ~RestartSignal();
  RestartSignal(const RestartSignal&) = delete;
  RestartSignal& operator=(const RestartSignal&) = delete;

  // Stores true and wakes the waiter.
  void send();
  bool value() const { return value_.load(); }
  // Marks every value stored so far as seen; only later sends wake the waiter.
  void subscribe();
  // Readable (for poll) once a value was stored after subscribe().
  int wait_fd() const { return fd_; }

 private:
  std::atomic<bool> value_{false};
  int fd_ = -1;
};

}  // namespace korvo
