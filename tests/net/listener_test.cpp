/*
 * Checks which addresses a listening socket covers, which clients it lets in and how bind errors
 * come back, mostly with real sockets on this host. One group of helpers reads port, address,
 * backlog and options from a descriptor; another opens a client connection and accepts it. Tests
 * usually bind port 0, read the chosen port with bound_port and aim the client or a second
 * listener at it. The kernel completes a connect as soon as the connection fits the backlog, so
 * one thread can connect first and accept afterwards.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "net/listener.hpp"

namespace korvo {
namespace {

namespace ip = boost::asio::ip;

std::uint16_t bound_port(int fd) {
  // sockaddr_storage has room for either family; ss_family, filled in by the kernel, tells which
  // layout to read.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

ip::address bound_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  if (ss.ss_family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr, b.size());
    return ip::address_v6(b);
  }
  return ip::address_v4(ntohl(reinterpret_cast<sockaddr_in&>(ss).sin_addr.s_addr));
}

// The backlog a listen() call asks for, as the kernel caps it.
unsigned effective_backlog(unsigned requested) {
  // Stands in for the cap when the file cannot be opened or parsed, so the request then counts as
  // granted in full. With a cap of 128, a request for 4096 gives 128.
  unsigned somaxconn = requested;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(f, "%u", &somaxconn) != 1) somaxconn = requested;
    std::fclose(f);
  }
  return std::min(requested, somaxconn);
}

// The kernel's maximum backlog of a listening socket.
unsigned max_backlog(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  // For a listening socket Linux reports the maximum backlog in this field; only on a connected
  // one does it count segments.
  return info.tcpi_sacked;
}

int int_option(int fd, int level, int option) {
  // Stays -1 if the call fails, a value none of the callers expects.
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, option, &value, &len), 0);
  return value;
}

// A blocking connect from a fresh socket; the connected socket, or the errno of the attempt.
std::expected<UniqueFd, int> connect_to(const ip::address& addr, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.is_v4()) {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(addr.to_v4().to_uint());
    len = sizeof sa;
  } else {
    auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    auto b = addr.to_v6().to_bytes();
    std::memcpy(&sa.sin6_addr, b.data(), b.size());
    len = sizeof sa;
  }
  UniqueFd fd{::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return std::unexpected(errno);
  // errno is copied into the result before fd is destroyed; closing the socket first could
  // overwrite it.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(errno);
  return fd;
}

// Accepts one pending connection and returns the peer address as the listener sees it.
ip::address accept_peer(int listener, UniqueFd* keep = nullptr) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Blocks until a connection is pending, so callers connect first.
  UniqueFd conn{::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC)};
  EXPECT_TRUE(conn) << std::strerror(errno);
  // Without keep, the accepted socket is closed on return.
  if (keep) *keep = std::move(conn);
  if (ss.ss_family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6&>(ss).sin6_addr, b.size());
    return ip::address_v6(b);
  }
  return ip::address_v4(ntohl(reinterpret_cast<sockaddr_in&>(ss).sin_addr.s_addr));
}

UniqueFd bind_or_fail(std::string_view text, std::uint16_t port) {
  auto fd = bind_listener(ip::make_address(text), port);
  EXPECT_TRUE(fd.has_value()) << text << ": " << (fd ? "" : fd.error().message());
  // Takes ownership of the raw descriptor. A failure becomes -1, which callers must check with
  // ASSERT_TRUE, since the EXPECT above does not stop the test.
  return UniqueFd{fd ? *fd : -1};
}

const ip::address kV4Loopback = ip::make_address("127.0.0.1");
const ip::address kV6Loopback = ip::make_address("::1");

TEST(BindListener, SocketShapeAndWhichClientsItAccepts) {
  // One bind address and what must follow from it: the socket's own address and options, and which
  // loopback clients get in.
  struct Case {
    std::string_view bind;
    std::string_view bound;  // getsockname
    unsigned backlog;
    int v6only;              // -1: IPv4 socket
    bool v4_client;          // 127.0.0.1 accepted
    bool v6_client;          // ::1 accepted
    std::string_view v4_peer;  // how an IPv4 client is reported
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 4096, -1, true, false, "127.0.0.1"},
      {"0.0.0.0", "::", 4096, 0, true, true, "::ffff:127.0.0.1"},
      {"::", "::", 4096, 1, false, true, ""},
      {"::1", "::1", 4096, 1, false, true, ""},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", 4096, 0, true, false, "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    UniqueFd listener = bind_or_fail(c.bind, 0);
    ASSERT_TRUE(listener);
    const int fd = listener.get();
    EXPECT_EQ(bound_address(fd), ip::make_address(c.bound));
    EXPECT_EQ(max_backlog(fd), effective_backlog(c.backlog));
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    // IPV6_V6ONLY does not apply to an IPv4 socket, hence the -1 that skips this check.
    if (c.v6only >= 0) EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), c.v6only);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

    const std::uint16_t port = bound_port(fd);
    auto v4 = connect_to(kV4Loopback, port);
    if (c.v4_client) {
      ASSERT_TRUE(v4.has_value()) << std::strerror(v4.error());
      EXPECT_EQ(accept_peer(fd), ip::make_address(c.v4_peer));
    } else {
      ASSERT_FALSE(v4.has_value());
      // A local port without a listener answers with a reset, so the failure is a prompt refusal
      // and not a timeout.
      EXPECT_EQ(v4.error(), ECONNREFUSED);
    }
    auto v6 = connect_to(kV6Loopback, port);
    if (c.v6_client) {
      ASSERT_TRUE(v6.has_value()) << std::strerror(v6.error());
      EXPECT_EQ(accept_peer(fd), kV6Loopback);
    } else {
      ASSERT_FALSE(v6.has_value());
      EXPECT_EQ(v6.error(), ECONNREFUSED);
    }
  }
}

TEST(BindListener, LoopbackListenerRefusesTheHostsOwnNetworkAddress) {
  auto local = detect_local_ip();
  // A loopback result would make the refusal below impossible to observe.
  if (!local || local->is_loopback()) GTEST_SKIP() << "no non-loopback IPv4 address on this host";
  UniqueFd listener = bind_or_fail("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto attempt = connect_to(*local, bound_port(listener.get()));
  ASSERT_FALSE(attempt.has_value());
  EXPECT_EQ(attempt.error(), ECONNREFUSED);

  // The wildcard listener is reached on the same address.
  UniqueFd wide = bind_or_fail("0.0.0.0", 0);
  ASSERT_TRUE(wide);
  ASSERT_TRUE(connect_to(*local, bound_port(wide.get())).has_value());
  // The client socket was a temporary and is closed by now, but its completed connection still
  // waits in the queue.
  accept_peer(wide.get());
}

// Another listener already holds the port: the address-in-use error comes back unchanged.
// A holder that listens on IPv6 only would leave IPv4 free, so a result other than the error
// would mean a wrong fallback to IPv4.
TEST(BindListener, PortInUseIsReportedWithoutFallback) {
  // The socket that occupies the port first; v6only -1 leaves that option unset.
  struct Holder {
    std::string_view name;
    int family;
    bool reuse_addr;
    int v6only;
  };
  const Holder holders[] = {
      {"IPv4 wildcard without SO_REUSEADDR", AF_INET, false, -1},
      {"IPv4 wildcard with SO_REUSEADDR", AF_INET, true, -1},
      {"IPv6-only wildcard", AF_INET6, false, 1},
      {"IPv6-only wildcard with SO_REUSEADDR", AF_INET6, true, 1},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    UniqueFd holder{::socket(h.family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    ASSERT_TRUE(holder);
    const int one = 1;
    if (h.reuse_addr) ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    if (h.v6only >= 0) {
      ASSERT_EQ(::setsockopt(holder.get(), IPPROTO_IPV6, IPV6_V6ONLY, &h.v6only, sizeof h.v6only), 0);
    }
    // Zeroed storage means port 0 and, for IPv4, the wildcard address.
    sockaddr_storage ss{};
    socklen_t len;
    if (h.family == AF_INET) {
      auto& sa = reinterpret_cast<sockaddr_in&>(ss);
      sa.sin_family = AF_INET;
      len = sizeof sa;
    } else {
      auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_any;
      len = sizeof sa;
    }
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    // The holder must be listening: on Linux, two sockets that both set SO_REUSEADDR may share a
    // port as long as neither listens.
    ASSERT_EQ(::listen(holder.get(), 16), 0);
    const std::uint16_t port = bound_port(holder.get());

    auto result = bind_listener(ip::make_address("0.0.0.0"), port);
    // An unexpected success hands over a raw descriptor, which has to be closed before the ASSERT
    // leaves the test.
    if (result) ::close(*result);
    ASSERT_FALSE(result.has_value()) << "bound to " << port;
    EXPECT_EQ(result.error(), std::errc::address_in_use);
    // Comparing with std::errc also accepts an equivalent code from another category, so the
    // category is pinned separately.
    EXPECT_EQ(result.error().category(), std::system_category());
  }
}

TEST(BindListener, SecondListenerOnTheSamePortIsRefused) {
  for (std::string_view text : {"127.0.0.1", "0.0.0.0", "::", "::1"}) {
    SCOPED_TRACE(text);
    UniqueFd first = bind_or_fail(text, 0);
    ASSERT_TRUE(first);
    // first stays open through this call; the conflict depends on it.
    auto second = bind_listener(ip::make_address(text), bound_port(first.get()));
    if (second) ::close(*second);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), std::errc::address_in_use);
  }
}

// A restart closes the listener while connections it accepted may still linger (the server
// closed them first, so they sit in TIME_WAIT); the next pass must bind the same port again.
TEST(BindListener, RebindsWhileClosedConnectionsLinger) {
  for (std::string_view text : {"127.0.0.1", "0.0.0.0", "::1"}) {
    SCOPED_TRACE(text);
    const auto addr = ip::make_address(text);
    const auto client_addr = addr.is_v6() ? kV6Loopback : kV4Loopback;
    // Outlives the block below, whose end closes the listener and the client but leaves the port
    // number for the rebind.
    std::uint16_t port = 0;
    {
      UniqueFd listener = bind_or_fail(text, 0);
      ASSERT_TRUE(listener);
      port = bound_port(listener.get());
      auto client = connect_to(client_addr, port);
      ASSERT_TRUE(client.has_value());
      UniqueFd accepted;
      accept_peer(listener.get(), &accepted);
      // The side that closes first ends up in TIME_WAIT. If the client did, nothing would linger
      // on the listener's port.
      accepted.reset();  // the server closes first
      char byte;
      // Reading 0 proves that the server's close arrived before the client's own, which fixes the
      // order.
      ASSERT_EQ(::read(client->get(), &byte, 1), 0);  // the client sees the close
    }

    // The lingering connection still holds the port for a socket without SO_REUSEADDR.
    UniqueFd plain{::socket(addr.is_v6() || text == "0.0.0.0" ? AF_INET6 : AF_INET, SOCK_STREAM, 0)};
    sockaddr_storage ss{};
    socklen_t len;
    if (addr.is_v4() && text != "0.0.0.0") {
      auto& sa = reinterpret_cast<sockaddr_in&>(ss);
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(addr.to_v4().to_uint());
      len = sizeof sa;
    } else {
      auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      if (text == "::1") sa.sin6_addr = in6addr_loopback;
      len = sizeof sa;
    }
    // This bind has to fail, or the rebind below would prove nothing about lingering connections.
    // Having failed, plain holds no port and does not stand in the way.
    ASSERT_NE(::bind(plain.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    ASSERT_EQ(errno, EADDRINUSE);

    auto again = bind_listener(addr, port);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    UniqueFd keep{*again};
    EXPECT_EQ(bound_port(keep.get()), port);
  }
}

TEST(DetectLocalIp, GivesABindableIpv4AddressOrNothing) {
  auto local = detect_local_ip();
  if (!local) GTEST_SKIP() << "no IPv4 route on this host";
  // Must hold before to_v4 below, which throws for an IPv6 address.
  ASSERT_TRUE(local->is_v4());
  EXPECT_FALSE(local->is_unspecified());
  // It is one of this host's own addresses: a socket can be bound to it.
  UniqueFd udp{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(local->to_v4().to_uint());
  // Binding to an address the host does not own fails with EADDRNOTAVAIL; a datagram socket needs
  // no peer for this check.
  EXPECT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
}

TEST(IsBindExposed, OnlyLoopbackAddressesStayLocal) {
  struct Case {
    std::string_view text;
    bool exposed;
  };
  const Case cases[] = {
      {"127.0.0.1", false},
      {"127.5.6.7", false},
      {"127.255.255.255", false},
      {"::1", false},
      {"0:0:0:0:0:0:0:1", false},
      {"0.0.0.0", true},
      {"128.0.0.1", true},
      {"192.168.1.10", true},
      {"::", true},
      {"::ffff:127.0.0.1", true},
      {"fe80::1", true},
      {"localhost", true},
      {"", true},
      {" 127.0.0.1", true},
      {"127.0.0.1 ", true},
      {"127.1", true},
      {std::string_view("127.0.0.1\0x", 11), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_bind_exposed(c.text), c.exposed) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace korvo
