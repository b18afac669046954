#pragma once
// Helpers for the relay tests: plain POSIX sockets with bounded waits (poll), a running
// io_context, and a small TURN client written on the codec.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "model/ice.hpp"
#include "net/turn/media_relay.hpp"
#include "net/turn/stun_codec.hpp"
#include "support/process.hpp"

namespace korvo::turn::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ice::kTurnCredentialTtl;
using ice::turn_credential;

// The wall clock in whole Unix seconds, as the relay reads it.
inline std::optional<std::int64_t> unix_now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (s.count() < 0) return std::nullopt;
  return s.count();
}

struct TurnCredentials {
  std::string username;
  std::string credential;
};

// Credentials as the gateway hands them out at now_unix: valid for twelve hours.
inline TurnCredentials make_turn_credentials(std::string_view secret, std::int64_t now_unix) {
  TurnCredentials c;
  c.username = ice::turn_username(now_unix);
  c.credential = ice::turn_credential(secret, c.username);
  return c;
}
using Buf = std::vector<std::uint8_t>;

inline constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

inline sockaddr_storage to_sockaddr(const Endpoint& ep, socklen_t& len) {
  sockaddr_storage ss{};
  std::memcpy(&ss, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
  return ss;
}

inline Endpoint from_sockaddr(const sockaddr_storage& ss, socklen_t len) {
  Endpoint ep;
  std::memcpy(ep.data(), &ss, len);
  return ep;
}

// A UDP socket bound to 127.0.0.1 (or ::1) on a free port.
class Udp {
 public:
  explicit Udp(const std::string& addr = "127.0.0.1") {
    auto a = asio::ip::make_address(addr);
    fd_ = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
    socklen_t len;
    auto ss = to_sockaddr(Endpoint(a, 0), len);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Endpoint local() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return from_sockaddr(ss, len);
  }
  void send(const Endpoint& to, Bytes data) {
    socklen_t len;
    auto ss = to_sockaddr(to, len);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // The next datagram, or nothing when none arrives within the timeout.
  std::optional<Buf> recv(std::chrono::milliseconds timeout = 3000ms, Endpoint* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Buf b(65536);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    if (from) *from = from_sockaddr(ss, len);
    return b;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A TCP connection to 127.0.0.1:port, from `source` (any port) when one is given.
class Tcp {
 public:
  explicit Tcp(std::uint16_t port, const std::string& addr = "127.0.0.1", const std::string& source = "") {
    auto a = asio::ip::make_address(addr);
    fd_ = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    socklen_t len;
    if (!source.empty()) {
      auto from = to_sockaddr(Endpoint(asio::ip::make_address(source), 0), len);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), len);
    }
    auto ss = to_sockaddr(Endpoint(a, port), len);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  ~Tcp() { close(); }
  Tcp(const Tcp&) = delete;
  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(Bytes data) {
    std::size_t off = 0;
    while (off < data.size()) {
      auto n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Exactly n bytes, or nothing on timeout or end of stream.
  std::optional<Buf> read_exact(std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
    Buf b(n);
    std::size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      auto r = ::recv(fd_, b.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return b;
  }
  // One STUN message or padded ChannelData frame as the stream carries it.
  std::optional<Buf> read_frame(std::chrono::milliseconds timeout = 3000ms) {
    auto head = read_exact(4, timeout);
    if (!head) return std::nullopt;
    std::size_t len = get16(head->data() + 2);
    std::size_t rest = (*head)[0] < 0x40 ? 16 + len : ((len + 3) & ~std::size_t{3});
    auto body = read_exact(rest, timeout);
    if (!body) return std::nullopt;
    head->insert(head->end(), body->begin(), body->end());
    return head;
  }
  // Whether the server closed the connection within the timeout (end of stream or reset).
  bool closed_by_peer(std::chrono::milliseconds timeout = 3000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    std::uint8_t b[256];
    auto r = ::recv(fd_, b, sizeof b, 0);
    return r <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A child process whose stdout and stderr are collected; killed (by its own pid) when dropped.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = korvo::test::spawn_with_output(argv, fds[1], fds[1]);
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until the child closes its output or the deadline passes; then reaps it.
  // Returns whether it ended by itself.
  bool finish(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  const std::string& out() const { return out_; }
  int code() const { return code_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string out_;
};

// An io_context served by two threads for the life of the object.
class IoRunner {
 public:
  IoRunner() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoRunner() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  void stop_relay(MediaRelay& relay) {
    asio::co_spawn(io_, relay.stop(), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline TransactionId new_tid() {
  static std::uint8_t counter = 0;
  TransactionId t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0x5A + i * 7 + counter);
  ++counter;
  return t;
}

// Message fields a test wants to look at.
struct Reply {
  Buf raw;
  std::uint16_t type = 0;
  int error = 0;  // STUN error code, 0 for success
  std::optional<Endpoint> relayed, mapped, peer;
  std::optional<std::uint32_t> lifetime;
  std::string realm, nonce;
  Buf data;
  bool integrity_ok = false;
  bool has_integrity = false;
  bool fingerprint_ok = false;
};

inline std::optional<Reply> read_reply(Bytes raw, const IntegrityKey* key = nullptr) {
  auto m = StunMessage::parse(raw);
  if (!m) return std::nullopt;
  Reply r;
  r.raw.assign(raw.begin(), raw.end());
  r.type = m->type();
  auto tid = m->transaction_id_bytes();
  if (auto e = m->find(attr::ErrorCode); e && e->value.size() >= 4) r.error = (e->value[2] & 7) * 100 + e->value[3];
  if (auto a = m->find(attr::XorRelayedAddress)) r.relayed = decode_xor_address(*a, tid);
  if (auto a = m->find(attr::XorMappedAddress)) r.mapped = decode_xor_address(*a, tid);
  if (auto a = m->find(attr::XorPeerAddress)) r.peer = decode_xor_address(*a, tid);
  if (auto a = m->find(attr::Lifetime); a && a->value.size() == 4) r.lifetime = get32(a->value.data());
  if (auto a = m->find(attr::Realm)) r.realm.assign(a->value.begin(), a->value.end());
  if (auto a = m->find(attr::Nonce)) r.nonce.assign(a->value.begin(), a->value.end());
  if (auto a = m->find(attr::Data)) r.data.assign(a->value.begin(), a->value.end());
  r.has_integrity = m->find(attr::MessageIntegrity).has_value();
  if (key) r.integrity_ok = check_integrity(*m, *key);
  r.fingerprint_ok = m->find(attr::Fingerprint).has_value() && check_fingerprint(*m);
  return r;
}

// Builds authenticated TURN requests the way a client does.
struct Client {
  std::string username;
  std::string password;
  std::string nonce;
  IntegrityKey key{};
  std::array<std::uint8_t, 2048> buf{};

  explicit Client(std::int64_t expiry = 0, std::string_view secret = kSecret) {
    if (expiry == 0) expiry = *unix_now_seconds() + 3600;
    username = std::to_string(expiry);
    password = turn_credential(secret, username);
    key = long_term_key(username, kRealm, password);
  }

  // A request with the given extra attributes; authenticated once a nonce is known.
  template <class F>
  Buf request(std::uint16_t method, F&& extra, const TransactionId& tid = new_tid(), bool auth = true) {
    StunBuilder b(buf, message_type(method, MsgClass::Request), Bytes(tid));
    extra(b);
    if (auth && !nonce.empty()) {
      b.add_text(attr::Username, username);
      b.add_text(attr::Realm, kRealm);
      b.add_text(attr::Nonce, nonce);
      b.add_integrity(key);
    }
    b.add_fingerprint();
    return Buf(b.bytes().begin(), b.bytes().end());
  }
  Buf allocate(const TransactionId& tid = new_tid()) {
    return request(method::Allocate, [](StunBuilder& b) { b.add_u32(attr::RequestedTransport, 17u << 24); }, tid);
  }
  Buf refresh(std::uint32_t lifetime) {
    return request(method::Refresh, [&](StunBuilder& b) { b.add_u32(attr::Lifetime, lifetime); });
  }
  Buf permission(const Endpoint& peer) {
    return request(method::CreatePermission, [&](StunBuilder& b) { b.add_xor_address(attr::XorPeerAddress, peer); });
  }
  Buf channel_bind(std::uint16_t ch, const Endpoint& peer) {
    return request(method::ChannelBind, [&](StunBuilder& b) {
      b.add_u32(attr::ChannelNumber, std::uint32_t{ch} << 16);
      b.add_xor_address(attr::XorPeerAddress, peer);
    });
  }
  Buf send_indication(const Endpoint& peer, Bytes data) {
    StunBuilder b(buf, message_type(method::Send, MsgClass::Indication), Bytes(new_tid()));
    b.add_xor_address(attr::XorPeerAddress, peer);
    b.add(attr::Data, data);
    return Buf(b.bytes().begin(), b.bytes().end());
  }
};

inline Buf channel_data(std::uint16_t ch, Bytes data, bool pad) {
  Buf b(4 + data.size());
  put16(b.data(), ch);
  put16(b.data() + 2, static_cast<std::uint16_t>(data.size()));
  std::memcpy(b.data() + 4, data.data(), data.size());
  if (pad) b.resize((b.size() + 3) & ~std::size_t{3}, 0);
  return b;
}

inline Buf text_bytes(std::string_view s) { return Buf(s.begin(), s.end()); }

// A UDP port free on 127.0.0.1 for both UDP and TCP a moment ago.
inline std::uint16_t free_udp_tcp_port() {
  for (int i = 0; i < 50; ++i) {
    Udp u;
    auto port = u.local().port();
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(t);
    if (ok) return port;
  }
  return 0;
}

// Settings for a TURN relay on 127.0.0.1 with its relay ports in a free-looking range.
inline MediaSettings turn_settings(std::uint16_t relay_min = 0, std::uint16_t relay_max = 0) {
  MediaSettings s;
  s.stun_enabled = true;
  s.turn_enabled = true;
  s.udp_port = 0;
  s.bind_address = asio::ip::make_address("127.0.0.1");
  s.secret = std::string(kSecret);
  if (relay_min == 0) {
    // A range far from the usual ephemeral ports, offset by the process id so that parallel
    // test runs rarely meet.
    relay_min = static_cast<std::uint16_t>(20000 + (::getpid() % 400) * 50);
    relay_max = static_cast<std::uint16_t>(relay_min + 49);
  }
  s.relay_port_min = relay_min;
  s.relay_port_max = relay_max;
  return s;
}

}  // namespace korvo::turn::test
