// Connections that have sent no complete request head are bounded per client address, so
// that idle sockets from one address cannot take every descriptor of the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "net/http/server.hpp"
#include "net/listener.hpp"

namespace korvo::http {
namespace {

namespace asio = boost::asio;

// Answers 200 without touching the body, so a 200 shows that the limit let the request through.
class PlainRouter final : public Router {
 public:
  asio::awaitable<Response> handle(RequestHead&, BodySource&) override { co_return text_response(200, "da"); }
};

// A blocking client socket from the given local address.
UniqueFd connect_from(const char* source, unsigned short port) {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  return fd;
}

// What the server sends until it closes or the wait runs out; `closed` tells which.
std::string read_all(int fd, bool& closed, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  std::string out;
  closed = false;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly end (0) and an error such as a reset (-1) both count as closed; a poll that times
    // out or fails leaves the flag false.
    if (n <= 0) {
      closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Asks for Connection: close, so that read_all ends when the server closes instead of sitting out
// its five seconds.
std::string exchange(int fd) {
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  bool closed = false;
  return read_all(fd, closed);
}

bool wait_for(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class ConnectionLimit : public ::testing::Test {
 protected:
  void start(ConnectionLimits limits) {
    // Port 0 lets the kernel choose a free port, which has to be read before the acceptor is moved
    // into the server.
    asio::ip::tcp::acceptor acceptor(asio::make_strand(io_), {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    server_ = std::make_shared<HttpServer>(io_, std::move(acceptor), nullptr, std::make_shared<PlainRouter>(), limits);
    // Spawned before the thread starts, because io_context::run returns at once when it has no
    // work.
    serving_ = asio::co_spawn(server_->acceptor_executor(), server_->serve(), asio::use_future);
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->begin_shutdown();
    server_->force_close_all();
    serving_.wait_for(std::chrono::seconds(5));
    // The wait above needs the thread still running. Stopping makes run return even with handlers
    // left, and destroying an unjoined thread would end the process.
    io_.stop();
    runner_.join();
  }

  // Declared before the server that uses it, and so destroyed after it.
  asio::io_context io_{2};
  unsigned short port_ = 0;
  std::shared_ptr<HttpServer> server_;
  std::future<void> serving_;
  std::thread runner_;
};

TEST_F(ConnectionLimit, IdleSocketsOfOneAddressDoNotStarveTheOthers) {
  start(ConnectionLimits{.waiting_per_address = 3, .spare_loopback = false});
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_from("127.0.0.1", port_));
  // connect can return before the server has accepted, so the test waits until all three are
  // counted; only then is the next socket surely the fourth.
  ASSERT_TRUE(wait_for([&] { return server_->open_connections() == 3; }));

  // One more from the same address is closed at once, without an answer.
  UniqueFd extra = connect_from("127.0.0.1", port_);
  bool closed = false;
  EXPECT_EQ(read_all(extra.get(), closed), "");
  // An empty answer would also fit a timeout, so the flag is what proves the close.
  EXPECT_TRUE(closed);

  // Another address is served.
  UniqueFd other = connect_from("127.0.0.2", port_);
  EXPECT_TRUE(exchange(other.get()).starts_with("HTTP/1.1 200")) << "another address is not starved";

  // An idle socket that sends its request no longer waits; once it is gone there is room again.
  EXPECT_TRUE(exchange(idle[0].get()).starts_with("HTTP/1.1 200"));
  idle[0].reset();
  // Once the finished connections are dropped, idle[1] and idle[2] remain, which leaves one of the
  // three places free.
  ASSERT_TRUE(wait_for([&] { return server_->open_connections() == 2; }));
  UniqueFd again = connect_from("127.0.0.1", port_);
  EXPECT_TRUE(exchange(again.get()).starts_with("HTTP/1.1 200"));
}

TEST_F(ConnectionLimit, LoopbackIsSparedByDefault) {
  // With a limit of 1, the second idle socket would already be refused if loopback counted.
  start(ConnectionLimits{.waiting_per_address = 1});
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_from("127.0.0.1", port_));
  ASSERT_TRUE(wait_for([&] { return server_->open_connections() == 3; }));
  UniqueFd extra = connect_from("127.0.0.1", port_);
  EXPECT_TRUE(exchange(extra.get()).starts_with("HTTP/1.1 200"));
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The limit belongs to the whole process. It is put back before the assertions on the result,
  // because a failed ASSERT returns early and would leave later tests with the changed limit.
  const rlimit original = lim;
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to test against";
  lim.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto now = raise_open_file_limit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, static_cast<std::uint64_t>(original.rlim_max));
  EXPECT_EQ(after.rlim_cur, original.rlim_max);
}

}  // namespace
}  // namespace korvo::http
