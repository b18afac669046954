#include "net/http/message.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/blocking.hpp"

namespace korvo::http {

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

boost::asio::awaitable<long> FileBody::read_at(std::uint64_t offset, char* buf, std::size_t len) {
  auto read = [fd = fd_, offset, buf, len]() -> long {
    for (;;) {
      ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  };
  if (pool_ == nullptr) co_return read();
  auto r = co_await on_blocking_pool(*pool_, read);
  co_return r.value_or(-1);
}

void Response::set(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::add(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

const std::string* Response::get(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first == name) return &h.second;
  }
  return nullptr;
}

Response text_response(unsigned status, std::string body) {
  Response r(status);
  r.set("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response json_response(unsigned status, std::string body) {
  Response r(status);
  r.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace korvo::http
