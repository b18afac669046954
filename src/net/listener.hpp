#pragma once
// The one TCP listening socket of the server, and the probe for the host's outgoing IPv4 address.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/address.hpp>

namespace korvo {

// Owns a file descriptor and closes it on destruction; release() hands it on.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

inline constexpr int kDualStackBacklog = 1024;
inline constexpr int kListenBacklog = 128;

// Opens a blocking, close-on-exec TCP listening socket on addr:port and returns its descriptor,
// which the caller then owns. 0.0.0.0 is served by one dual-stack socket on [::] when the host
// has IPv6; a port already in use there is returned as is, any other IPv6 failure logs
// log_ipv4_fallback and falls back to a plain IPv4 socket. Every other IPv6 address (but an
// IPv4-mapped one) gets an IPv6-only socket, so "::" never accepts IPv4 clients.
std::expected<int, std::error_code> bind_listener(const boost::asio::ip::address& addr, std::uint16_t port);

// WARN quill_server "IPv6 nicht verfügbar – nur IPv4" with the field error.
void log_ipv4_fallback(const std::error_code& ec);

// The local IPv4 address of the route towards a documentation address (no packet is sent);
// nothing when the host has no such route or any socket call fails.
std::optional<boost::asio::ip::address> detect_local_ip();

// Whether a configured bind text reaches beyond this host: anything that is not an IP address,
// every IPv4 address outside 127.0.0.0/8 and every IPv6 address but ::1.
bool is_bind_exposed(std::string_view bind_text);

}  // namespace korvo
