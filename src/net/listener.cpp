#include "net/listener.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log/log.hpp"
#include "base/os_error.hpp"

namespace korvo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code set_flag(int fd, int level, int option, int value) {
  if (::setsockopt(fd, level, option, &value, sizeof value) != 0) return last_error();
  return {};
}

// Both listener kinds set SO_REUSEADDR so that a restart inside the same process can bind again
// while connections of the previous pass sit in TIME_WAIT. On Linux this never lets a second
// socket listen on a port that is already being listened on, so a taken port is still reported.
std::expected<UniqueFd, std::error_code> open_listener(int family, const sockaddr* sa, socklen_t len,
                                                       int v6only, int backlog) {
  UniqueFd fd{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP)};
  if (!fd) return std::unexpected(last_error());
  if (family == AF_INET6) {
    if (auto ec = set_flag(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, v6only)) return std::unexpected(ec);
  }
  if (auto ec = set_flag(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return std::unexpected(ec);
  if (::bind(fd.get(), sa, len) != 0) return std::unexpected(last_error());
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(last_error());
  return fd;
}

std::expected<UniqueFd, std::error_code> open_plain(const boost::asio::ip::address& addr, std::uint16_t port) {
  if (addr.is_v4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    auto bytes = addr.to_v4().to_bytes();
    std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
    return open_listener(AF_INET, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, 0, kListenBacklog);
  }
  auto v6 = addr.to_v6();
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  auto bytes = v6.to_bytes();
  std::memcpy(&sa.sin6_addr, bytes.data(), bytes.size());
  sa.sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
  // Linux makes IPv6 sockets dual-stack by default, but an IPv6 bind address such as "::" is
  // meant for IPv6 clients only. An IPv4-mapped address can only be bound dual-stack.
  const int v6only = v6.is_v4_mapped() ? 0 : 1;
  return open_listener(AF_INET6, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, v6only, kListenBacklog);
}

std::expected<UniqueFd, std::error_code> open_dual_stack(std::uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_any;
  return open_listener(AF_INET6, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, 0, kDualStackBacklog);
}

}  // namespace

void log_ipv4_fallback(const std::error_code& ec) {
  log::warn("quill_server", "IPv6 nicht verfügbar – nur IPv4", {{"error", io_error_text(ec)}});
}

std::expected<int, std::error_code> bind_listener(const boost::asio::ip::address& addr, std::uint16_t port) {
  if (addr.is_v4() && addr.to_v4() == boost::asio::ip::address_v4::any()) {
    auto dual = open_dual_stack(port);
    if (dual) return dual->release();
    if (dual.error() == std::errc::address_in_use) return std::unexpected(dual.error());
    log_ipv4_fallback(dual.error());
  }
  auto plain = open_plain(addr, port);
  if (!plain) return std::unexpected(plain.error());
  return plain->release();
}

std::optional<boost::asio::ip::address> detect_local_ip() {
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)};
  if (!fd) return std::nullopt;

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return std::nullopt;

  // Connecting a UDP socket sends nothing; it only makes the kernel pick the route and with it
  // the source address. 192.0.2.1 is a documentation address, 9 the discard port.
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(9);
  if (::inet_pton(AF_INET, "192.0.2.1", &far.sin_addr) != 1) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&far), sizeof far) != 0) return std::nullopt;

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0 || bound.sin_family != AF_INET) {
    return std::nullopt;
  }
  return boost::asio::ip::address_v4{ntohl(bound.sin_addr.s_addr)};
}

bool is_loopback(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return (addr.to_v4().to_uint() >> 24) == 127;
  return addr.to_v6().is_loopback();  // ::1 only; a mapped 127.x address is not it
}

std::optional<std::uint64_t> raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

bool is_bind_exposed(std::string_view bind_text) {
  if (bind_text.find('\0') != std::string_view::npos) return true;
  const std::string text{bind_text};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) != 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) != 0;
  }
  return true;
}

}  // namespace korvo
