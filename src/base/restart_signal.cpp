#include "base/restart_signal.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

namespace korvo {

RestartSignal::RestartSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RestartSignal::~RestartSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void RestartSignal::send() {
  value_.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void RestartSignal::subscribe() {
  std::uint64_t drained;
  [[maybe_unused]] auto n = ::read(fd_, &drained, sizeof drained);
}

}  // namespace korvo
