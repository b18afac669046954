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

// A sign-in storm opens hundreds of connections at once; a SYN the full accept queue drops
// comes back only after a second or more. The kernel caps these at net.core.somaxconn.
inline constexpr int kDualStackBacklog = 4096;
inline constexpr int kListenBacklog = 4096;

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

// Loopback clients: 127.0.0.0/8 and ::1, nothing else. An IPv4-mapped IPv6 address
// (::ffff:127.0.0.1) is judged as IPv6 and so is never loopback. Connection limits per
// address spare these: a reverse proxy on this host shows every client as one of them.
bool is_loopback(const boost::asio::ip::address& addr);

// Raises the soft limit of open descriptors to the hard limit: every connection holds one,
// and the limit a process is handed is often far below what the server is configured to
// hold. Returns the soft limit now in force, or nothing when it cannot be read.
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace korvo
