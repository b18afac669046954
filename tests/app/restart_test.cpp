#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "net/http/server.hpp"
#include "net/runtime.hpp"
#include "state/app_state.hpp"
#include "support/https_client.hpp"
#include "support/process.hpp"
#include "support/server_start.hpp"

namespace bhttp = boost::beast::http;

namespace korvo {
namespace {

// Two passes in one process, as after a restart request: the second builds a fresh state,
// binds the same port again while the first pass's connections may still sit in TIME_WAIT,
// and the old state's database answers "closed".
TEST(ServerRestart, SecondPassBuildsAFreshStateOnTheSamePort) {
  test::TempDir tmp;
  Runtime rt(2);
  config::Config cfg;
  cfg.tls.enabled = true;
  cfg.media.stun_enabled = false;

  auto first = test::start_server_on_free_port(rt, cfg, tmp.path());
  ASSERT_TRUE(first) << first.error().display();
  auto old_state = first->state;
  auto r1 = test::http_request("127.0.0.1", cfg.port, true, bhttp::verb::get, "/");
  ASSERT_TRUE(r1.response) << r1.error;
  old_state->restart_signal.send();
  EXPECT_TRUE(old_state->restart_signal.value());
  shutdown_server(std::move(*first));

  auto second = start_server(rt, cfg, tmp.path());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(second->state.get(), old_state.get());
  EXPECT_FALSE(second->state->restart_signal.value());
  auto r2 = test::http_request("127.0.0.1", cfg.port, true, bhttp::verb::get, "/");
  ASSERT_TRUE(r2.response) << r2.error;
  EXPECT_EQ(r2.peer_fingerprint, r1.peer_fingerprint);

  auto closed = boost::asio::co_spawn(
      rt.io(),
      old_state->db->call([](db::Connection&) -> std::expected<int, ApiError> { return 1; }),
      boost::asio::use_future);
  auto answer = closed.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().msg, "Datenbank ist geschlossen");

  shutdown_server(std::move(*second));
}

// A client that keeps its connection open past the stop is cut off, so the stop ends.
TEST(ServerRestart, ShutdownClosesLingeringConnections) {
  test::TempDir tmp;
  Runtime rt(2);
  config::Config cfg;
  cfg.tls.enabled = false;
  cfg.media.stun_enabled = false;
  auto running = test::start_server_on_free_port(rt, cfg, tmp.path());
  ASSERT_TRUE(running) << running.error().display();

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), cfg.port});
  // A request whose body never completes: the connection is busy, not idle. (A JSON route
  // reads its whole body before answering; "/" would answer at once without reading it.)
  boost::asio::write(sock, boost::asio::buffer(std::string(
                               "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab")));
  auto server = running->server;
  for (int i = 0; i < 200 && server->open_connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server->open_connections(), 1u);

  auto t0 = std::chrono::steady_clock::now();
  shutdown_server(std::move(*running));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(10));
  char c;
  boost::system::error_code ec;
  sock.read_some(boost::asio::buffer(&c, 1), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace korvo
