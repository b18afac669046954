// Load figures of the WebSocket gateway, served by the real HTTP server over TLS.
//
//   gateway_bench [--connections N] [--users U] [--seconds S] [--workers W] [--client-threads T]
//                 [--pingers P] [--plain]
//
// The server runs in this process on a fresh data folder; the clients run in a child process
// (this program again, with --client), so the resident memory read from /proc/self/status is
// the server's alone. The figures:
//   - the time to open N authenticated connections (N defaults to 1000; up to 10,000 and more
//     with the open-file limit raised, which the tool does itself up to the hard limit);
//   - resident memory per idle connection: the server's VmRSS with N idle connections minus
//     the figure before the first one, divided by N (also after returning freed memory);
//   - ping round trips per second for S seconds (default 10), each of P connections (default
//     all) keeping one ping in flight, with p50/p99 latency;
//   - broadcast fan-out: one event queued for every connection with Hub::broadcast_all, and
//     the time until the last (and the median) client has it; five rounds.
// Users (default 100) share the connections round-robin, so every start state lists U members.
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "app/operations.hpp"
#include "app/router.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "model/frames.hpp"
#include "net/http/server.hpp"
#include "net/runtime.hpp"
#include "net/ws/gateway.hpp"
#include "state/app_state.hpp"
#include "state/session.hpp"
#include "store/seed.hpp"
#include "store/snapshot.hpp"
#include "tls/tls.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::size_t connections = 1000;
  std::size_t users = 100;
  int seconds = 10;
  std::size_t workers = 4;
  std::size_t client_threads = 2;
  std::size_t pingers = 0;  // 0: every connection
  bool tls = true;
};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::size_t raise_open_file_limit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// ---------------------------------------------------------------- client side

struct ClientStats {
  std::mutex mu;
  std::vector<double> ping_us;
  std::vector<double> fanout_ms;
};

template <class Ws>
struct ClientConn : std::enable_shared_from_this<ClientConn<Ws>> {
  explicit ClientConn(std::unique_ptr<Ws> s) : ws(std::move(s)), signal(ws->get_executor()) {
    signal.expires_at(Clock::time_point::max());
  }
  std::unique_ptr<Ws> ws;
  asio::steady_timer signal;  // cancelled when a ping reply arrives
  bool replied = false;
};

struct Client {
  Options opt;
  unsigned short port = 0;
  std::vector<std::string> tokens;
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::atomic<std::size_t> connected{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> fanout_received{0};
  std::atomic<bool> pinging{false};
  std::atomic<std::uint64_t> pings{0};
  ClientStats stats;
  std::mutex conns_mu;
  // Starts a connection's ping loop on its strand; the callback runs when the loop ends.
  std::vector<std::function<void(std::function<void()>)>> ping_loops;

  template <class Ws>
  asio::awaitable<void> reader(std::shared_ptr<ClientConn<Ws>> c) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await c->ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      if (text.starts_with(R"({"d":{"t":)")) {
        c->replied = true;
        c->signal.cancel();
      } else if (text.find(R"("ev":"bench.fanout")") != std::string_view::npos) {
        const auto at = text.find(R"("t0":)");
        const std::int64_t t0 = std::stoll(std::string(text.substr(at + 5)));
        const double ms = static_cast<double>(steady_ns() - t0) / 1e6;
        {
          std::lock_guard lock(stats.mu);
          stats.fanout_ms.push_back(ms);
        }
        ++fanout_received;
      }
      buf.consume(buf.size());
    }
  }

  template <class Ws>
  asio::awaitable<void> ping_loop(std::shared_ptr<ClientConn<Ws>> c) {
    std::vector<double> local;
    std::uint64_t id = 1;
    while (pinging) {
      const std::string req = R"({"id":)" + std::to_string(++id) + R"(,"op":"ping"})";
      c->replied = false;
      c->signal.expires_at(Clock::time_point::max());
      const auto t0 = Clock::now();
      auto [ec, n] = co_await c->ws->async_write(asio::buffer(req), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      while (!c->replied) {
        auto [wec] = co_await c->signal.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)wec;
      }
      local.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    pings += local.size();
    std::lock_guard lock(stats.mu);
    stats.ping_us.insert(stats.ping_us.end(), local.begin(), local.end());
  }

  template <class Ws>
  asio::awaitable<void> open(std::unique_ptr<Ws> ws, std::string token) {
    auto& lowest = beast::get_lowest_layer(*ws);
    auto [cec] = co_await lowest.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                              asio::as_tuple(asio::use_awaitable));
    if (cec) {
      ++failed;
      co_return;
    }
    if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                             asio::as_tuple(asio::use_awaitable));
      if (hec) {
        ++failed;
        co_return;
      }
    }
    ws->read_message_max(64 * 1024 * 1024);
    auto [wec] = co_await ws->async_handshake("127.0.0.1", "/api/v1/ws", asio::as_tuple(asio::use_awaitable));
    if (wec) {
      ++failed;
      co_return;
    }
    ws->text(true);
    const std::string auth = R"({"id":1,"op":"auth","d":{"token":")" + token + R"("}})";
    auto [aec, an] = co_await ws->async_write(asio::buffer(auth), asio::as_tuple(asio::use_awaitable));
    if (aec) {
      ++failed;
      co_return;
    }
    // Events for the user may come ahead of the reply.
    for (beast::flat_buffer buf;; buf.consume(buf.size())) {
      auto [rec, rn] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      const std::string text = rec ? std::string() : beast::buffers_to_string(buf.data());
      if (rec || text.ends_with(R"("ok":false,"re":1})")) {
        ++failed;
        co_return;
      }
      if (text.ends_with(R"("ok":true,"re":1})")) break;
    }
    auto c = std::make_shared<ClientConn<Ws>>(std::move(ws));
    {
      std::lock_guard lock(conns_mu);
      ping_loops.push_back([this, c](std::function<void()> done) {
        asio::co_spawn(c->ws->get_executor(), ping_loop(c), [done](std::exception_ptr) { done(); });
      });
    }
    ++connected;
    co_await reader(c);
  }

  // Opens every connection with at most `window` handshakes in flight.
  asio::awaitable<void> open_all(std::size_t window) {
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < opt.connections; ++i) {
      while (i - connected - failed >= window) {
        asio::steady_timer t(ex, 1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      const std::string& token = tokens[i % tokens.size()];
      auto strand = asio::make_strand(io);
      if (opt.tls) {
        using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
        asio::co_spawn(strand, open(std::make_unique<Ws>(strand, ctx), token), asio::detached);
      } else {
        using Ws = websocket::stream<beast::tcp_stream>;
        asio::co_spawn(strand, open(std::make_unique<Ws>(strand), token), asio::detached);
      }
    }
  }
};

int run_client(int argc, char** argv) {
  Client c;
  c.port = static_cast<unsigned short>(std::stoi(argv[2]));
  std::ifstream tokens(argv[3]);
  for (std::string t; std::getline(tokens, t);) c.tokens.push_back(t);
  c.opt.connections = std::stoul(argv[4]);
  c.opt.seconds = std::stoi(argv[5]);
  c.opt.client_threads = std::stoul(argv[6]);
  c.opt.tls = std::string(argv[7]) == "tls";
  c.opt.pingers = std::stoul(argv[8]);
  (void)argc;
  raise_open_file_limit();
  c.ctx.set_verify_mode(asio::ssl::verify_none);

  auto guard = asio::make_work_guard(c.io);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < c.opt.client_threads; ++i) threads.emplace_back([&] { c.io.run(); });

  const auto t0 = Clock::now();
  asio::co_spawn(c.io, c.open_all(256), asio::detached);
  while (c.connected + c.failed < c.opt.connections) std::this_thread::sleep_for(5ms);
  const double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("connected %zu %zu %.3f\n", c.connected.load(), c.failed.load(), open_s);
  std::fflush(stdout);

  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "ping") {
      c.pinging = true;
      std::vector<std::function<void(std::function<void()>)>> loops;
      {
        std::lock_guard lock(c.conns_mu);
        loops = c.ping_loops;
      }
      const std::size_t n = c.opt.pingers == 0 ? loops.size() : std::min(c.opt.pingers, loops.size());
      std::atomic<std::size_t> done{0};
      for (std::size_t i = 0; i < n; ++i) {
        loops[i]([&done] { ++done; });
      }
      const auto p0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(c.opt.seconds));
      c.pinging = false;
      while (done < n) std::this_thread::sleep_for(1ms);
      const double secs = std::chrono::duration<double>(Clock::now() - p0).count();
      std::lock_guard lock(c.stats.mu);
      auto& v = c.stats.ping_us;
      const double rps = static_cast<double>(v.size()) / secs;
      const double p50 = percentile(v, 0.50), p99 = percentile(v, 0.99);
      std::printf("ping %zu %zu %.0f %.0f %.0f\n", n, v.size(), rps, p50, p99);
      std::fflush(stdout);
      v.clear();
    } else if (cmd == "fanout-armed") {
      {
        std::lock_guard lock(c.stats.mu);
        c.stats.fanout_ms.clear();
      }
      c.fanout_received = 0;
      std::printf("armed\n");
      std::fflush(stdout);
    } else if (cmd == "fanout-wait") {
      const auto until = Clock::now() + 60s;
      while (c.fanout_received < c.connected && Clock::now() < until) std::this_thread::sleep_for(100us);
      std::lock_guard lock(c.stats.mu);
      auto& v = c.stats.fanout_ms;
      const double p50 = percentile(v, 0.5), mx = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
      std::printf("fanout %zu %.3f %.3f\n", v.size(), p50, mx);
      std::fflush(stdout);
    } else if (cmd == "quit") {
      break;
    }
  }
  c.io.stop();
  for (auto& t : threads) t.join();
  std::_Exit(0);  // the connections go with the process
}

// ---------------------------------------------------------------- server side

struct Child {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  std::string line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, from)) return {};
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void send(const std::string& cmd) {
    std::fprintf(to, "%s\n", cmd.c_str());
    std::fflush(to);
  }
};

Child spawn_client(const std::vector<std::string>& args) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("spawn");
  }
  posix_spawn_file_actions_destroy(&fa);
  close(in_pipe[0]);
  close(out_pipe[1]);
  c.to = fdopen(in_pipe[1], "w");
  c.from = fdopen(out_pipe[0], "r");
  return c;
}

int run_server(const Options& opt) {
  using namespace korvo;
  const std::size_t nofile = raise_open_file_limit();
  if (nofile < opt.connections + 200) {
    std::fprintf(stderr, "open-file limit %zu is too low for %zu connections\n", nofile, opt.connections);
    return 1;
  }
  char tmpl[] = "/tmp/gateway-bench-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);

  config::Config cfg;
  cfg.limits.max_connections = opt.connections + 100;
  cfg.limits.max_connections_per_ip = opt.connections + 100;
  cfg.limits.ops_per_sec = 1e9;
  cfg.limits.ops_burst = 1e9;

  Runtime rt(opt.workers);
  auto conn = db::open_database(dir);
  if (!conn || !db::migrate_schema(*conn)) return 1;
  auto database = db::Db::create(std::move(*conn));
  auto seeded = db::seed_defaults(*database);
  if (!seeded) return 1;

  std::vector<std::string> tokens;
  database->locked([&](db::Connection* c) {
    db::Transaction tx(*c);
    for (std::size_t u = 0; u < opt.users; ++u) {
      c->prepare("INSERT INTO users (username, password_hash, created_at) VALUES (?1, 'x', 1)")
          .bind_all("user" + std::to_string(u))
          .run();
      const std::int64_t id = c->last_insert_rowid();
      c->prepare("INSERT INTO user_roles (user_id, role_id) SELECT ?1, id FROM roles WHERE is_default = 1")
          .bind_all(id)
          .run();
      std::string token = auth::new_session_token();
      const auto hash = auth::token_hash(token);
      c->prepare("INSERT INTO sessions (token_hash, user_id, created_at, last_seen) VALUES (?1, ?2, ?3, ?3)")
          .bind_all(std::vector<std::uint8_t>(hash.begin(), hash.end()), id, now_ms())
          .run();
      tokens.push_back(std::move(token));
    }
    tx.commit();
    return 0;
  });
  auto snapshot = database->locked([](db::Connection* c) { return store::load_permission_snapshot(*c); });
  auto state = std::make_shared<AppState>(cfg, dir, database, seeded->settings,
                                          std::make_shared<const PermissionSnapshot>(std::move(*snapshot)),
                                          seeded->turn_secret, std::nullopt, rt.blocking());
  {
    std::ofstream out(dir / "tokens.txt");
    for (const auto& t : tokens) out << t << "\n";
  }

  std::shared_ptr<asio::ssl::context> tls_ctx;
  if (opt.tls) {
    auto material = tls::generate_self_signed(tls::certificate_names(""));
    tls_ctx = *tls::make_server_context(*material);
  }
  tcp::acceptor acceptor(asio::make_strand(rt.io()));
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(4096);
  const auto port = acceptor.local_endpoint().port();
  auto server = std::make_shared<http::HttpServer>(rt.io(), std::move(acceptor), tls_ctx,
                                                   http::build_router(state, ws::make_gateway_endpoint(state, build_operation_table())));
  auto serving = asio::co_spawn(server->acceptor_executor(), server->serve(), asio::use_future);

  malloc_trim(0);
  const long rss0 = rss_kib();
  std::printf("gateway_bench: %zu connections, %zu users, %s, %zu server workers, %zu client threads, "
              "open-file limit %zu\n",
              opt.connections, opt.users, opt.tls ? "TLS" : "plain TCP", opt.workers, opt.client_threads, nofile);
  std::printf("server RSS before connections: %ld KiB\n", rss0);

  Child child = spawn_client({"gateway_bench", "--client", std::to_string(port), (dir / "tokens.txt").string(),
                              std::to_string(opt.connections), std::to_string(opt.seconds),
                              std::to_string(opt.client_threads), opt.tls ? "tls" : "plain",
                              std::to_string(opt.pingers)});
  std::istringstream connected(child.line());
  std::string word;
  std::size_t ok = 0, failed = 0;
  double open_s = 0;
  connected >> word >> ok >> failed >> open_s;
  std::printf("opened %zu authenticated connections in %.2f s (%.0f/s), %zu failed; registered: %llu\n", ok, open_s,
              static_cast<double>(ok) / open_s, failed,
              static_cast<unsigned long long>(state->hub.connection_count()));

  std::this_thread::sleep_for(1s);  // let the start-state replies drain
  const long rss1 = rss_kib();
  malloc_trim(0);
  const long rss2 = rss_kib();
  std::printf("server RSS with %zu idle connections: %ld KiB (%.1f KiB per connection); after returning freed "
              "memory: %ld KiB (%.1f KiB per connection)\n",
              ok, rss1, static_cast<double>(rss1 - rss0) / static_cast<double>(std::max<std::size_t>(ok, 1)), rss2,
              static_cast<double>(rss2 - rss0) / static_cast<double>(std::max<std::size_t>(ok, 1)));

  child.send("ping");
  std::istringstream ping(child.line());
  std::size_t pingers = 0, count = 0;
  double rps = 0, p50 = 0, p99 = 0;
  ping >> word >> pingers >> count >> rps >> p50 >> p99;
  std::printf("ping: %zu connections with one ping in flight each, %zu round trips in %d s: %.0f/s, "
              "p50 %.0f us, p99 %.0f us\n",
              pingers, count, opt.seconds, rps, p50, p99);

  for (int round = 1; round <= 5; ++round) {
    child.send("fanout-armed");
    (void)child.line();
    const std::int64_t t0 = steady_ns();
    const auto frame = ws::encode_event("bench.fanout", nlohmann::json{{"round", round}, {"t0", t0}});
    const auto q0 = Clock::now();
    state->hub.broadcast_all(frame);
    const double queue_ms = std::chrono::duration<double, std::milli>(Clock::now() - q0).count();
    child.send("fanout-wait");
    std::istringstream fan(child.line());
    std::size_t got = 0;
    double f50 = 0, fmax = 0;
    fan >> word >> got >> f50 >> fmax;
    std::printf("fan-out round %d: queued for %llu connections in %.2f ms; %zu received, median %.2f ms, "
                "last %.2f ms\n",
                round, static_cast<unsigned long long>(state->hub.connection_count()), queue_ms, got, f50, fmax);
  }

  child.send("quit");
  int status = 0;
  waitpid(child.pid, &status, 0);
  server->begin_shutdown();
  state->hub.request_close_all(1012, "Server wird neu gestartet");
  server->force_close_all();
  serving.wait_for(10s);
  database->close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(stdout);
  std::_Exit(0);  // the runtime's threads go with the process
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string(argv[1]) == "--client") return run_client(argc, argv);
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--connections") {
      opt.connections = std::stoul(next());
    } else if (a == "--users") {
      opt.users = std::stoul(next());
    } else if (a == "--seconds") {
      opt.seconds = std::stoi(next());
    } else if (a == "--workers") {
      opt.workers = std::stoul(next());
    } else if (a == "--client-threads") {
      opt.client_threads = std::stoul(next());
    } else if (a == "--pingers") {
      opt.pingers = std::stoul(next());
    } else if (a == "--plain") {
      opt.tls = false;
    } else {
      std::fprintf(stderr,
                   "usage: gateway_bench [--connections N] [--users U] [--seconds S] [--workers W] "
                   "[--client-threads T] [--pingers P] [--plain]\n");
      return 2;
    }
  }
  return run_server(opt);
}
