// The HTTP request path from raw bytes to the route's answer: each input is sent as it is
// over a fresh loopback connection to the real HTTP server (HTTP/1.1, or HTTP/2 when the bytes
// open with its preface), whose route reads the body as the JSON routes do and answers from a
// request record. An exception that escapes a connection, a hang or a memory error is a
// finding; the server must answer the next connection after every input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "base/error/api_error.hpp"
#include "base/record/record_reader.hpp"
#include "net/http/errors.hpp"
#include "net/http/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace korvo;

struct LoginLike {
  std::string username;
  std::string password;
  std::optional<std::string> invite;
  static const rec::Record& record() {
    static const rec::Record r = rec::describe<LoginLike>("LoginLike")
                                     .field("username", &LoginLike::username)
                                     .field("password", &LoginLike::password)
                                     .field("invite", &LoginLike::invite);
    return r;
  }
};

constexpr std::size_t kJsonBodyLimit = 64 * 1024;

class FuzzRouter final : public http::Router {
 public:
  asio::awaitable<http::Response> handle(http::RequestHead& req, http::BodySource& body) override {
    if (req.method == boost::beast::http::verb::get) co_return http::text_response(200, req.path);
    std::string text;
    for (;;) {
      auto chunk = co_await body.next();
      if (chunk.kind == http::BodyChunk::Kind::End) break;
      if (chunk.kind == http::BodyChunk::Kind::Error) co_return http::text_response(400, "body");
      if (text.size() + chunk.data.size() > kJsonBodyLimit) co_return http::text_response(413, "");
      text.append(chunk.data);
    }
    auto rec = rec::read_request<LoginLike>(text);
    if (!rec) co_return http::error_response(rec.error());
    co_return http::json_ok(nlohmann::json{{"user", rec->username}});
  }
};

struct Server {
  // One thread: clang 16 keeps the address of a thread_local across a coroutine's suspension,
  // so a coroutine resumed on another thread frees its frame into the first thread's
  // recycling cache (a use-after-free that the server's g++ build does not have). With one
  // thread that miscompilation cannot show, and the server's own code is still all run.
  asio::io_context io{1};
  std::shared_ptr<http::HttpServer> http;
  unsigned short port = 0;
  std::vector<std::thread> threads;

  Server() {
    asio::ip::tcp::acceptor acceptor(asio::make_strand(io), {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    http = std::make_shared<http::HttpServer>(io, std::move(acceptor), nullptr, std::make_shared<FuzzRouter>());
    asio::co_spawn(http->acceptor_executor(), http->serve(), asio::detached);
    // No catch around run(): an exception that escapes a connection must end the fuzzer.
    threads.emplace_back([this] { io.run(); });
  }
};

Server* g_server = nullptr;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "http_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Each exchange comes from another loopback source address: the client sends its FIN first,
// so its side of every connection waits out TIME_WAIT, and one source address would run out
// of ports within seconds.
int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  static std::uint32_t next_source = 0;
  const std::uint32_t n = next_source++ % (250u * 65536u);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl((127u << 24) | ((2u + n / 65536u) << 16) | (n % 65536u));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // libFuzzer's timer signal may interrupt the connect, which then goes on by itself.
  while (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == EISCONN) break;
    if (errno != EINTR && errno != EALREADY) fail("connect", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return fd;
}

// Sends everything (while reading what comes back, so neither side blocks on a full buffer),
// ends the sending side and reads until the server closes. Returns what the server sent.
std::string exchange(const std::uint8_t* data, std::size_t size) {
  int fd = connect_to(g_server->port);
  std::string got;
  std::size_t sent = 0;
  bool write_open = true;
  char buf[16384];
  for (;;) {
    if (write_open && sent == size) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    // The server must finish every connection on its own once the client has sent all; one
    // that never does is reported by libFuzzer's -timeout, which judges the whole input.
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;  // libFuzzer's own timer
      fail("poll", std::strerror(errno));
    }
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (write_open && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        write_open = false;  // the server has closed: read what it answered
        ::shutdown(fd, SHUT_WR);
      } else {
        sent += static_cast<std::size_t>(n);
      }
    }
  }
  ::close(fd);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_server = new Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)exchange(data, size);
  // Whatever the input did, the server still answers the next client.
  static const std::string probe = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string answer = exchange(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size());
  if (answer.rfind("HTTP/1.1 200", 0) != 0) fail("the next client got no answer", answer.substr(0, 200));
  return 0;
}
