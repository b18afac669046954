// Load figures of message sending through the real gateway.
//
//   chat_bench [--members N] [--connections C] [--senders S] [--messages M] [--prefill P]
//              [--server-threads T] [--client-threads K] [--connect-parallel P]
//
// Starts the gateway in-process on 127.0.0.1 (plain TCP, an ephemeral port) over a fresh
// database in a temporary folder with N members, all of them viewers of one text channel;
// with --prefill the channel already holds P messages (written in one transaction, the
// full-text index built in one pass, as the store benchmark builds its database).
// C WebSocket clients (default N, one per member; more spreads them over the members as
// several devices each) sign in; then S of them send M messages in all, each sender one at
// a time (the next send after the reply, as a client does). Measured:
//   - persisted sends per second: messages / (first send .. last reply);
//   - fan-out: from the send until the last of the C connections has read "message.created",
//     p50 / p99 / max over the messages;
//   - the reply's round trip for the sender;
//   - the server's CPU time per send (all its threads, fan-out included) over the sends,
//     and the database thread's alone with its busy share of the sends' time;
//   - afterwards, on the same database with the server idle, the bare SQLite insert of the
//     same messages (BEGIN, INSERT, COMMIT per message, statements prepared once): the
//     bound of a persisted send on a database of this size.
// The rate limits are raised so that they do not cap the figures (by default one connection
// may send 2 messages per second). The clients run in a child process, so that server and
// clients each have the whole descriptor limit for their side of the connections.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/time.hpp"
#include "db/db.hpp"
#include "features/chat/register_chat.hpp"
#include "net/ws/dispatch.hpp"
#include "net/ws/gateway.hpp"
#include "state/app_state.hpp"
#include "state/session.hpp"
#include "store/seed.hpp"
#include "store/snapshot.hpp"

#include "bench_text.hpp"

namespace {

using namespace korvo;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::int64_t members = 100;
  std::int64_t connections = 0;  // 0: one per member
  std::int64_t senders = 1;
  std::int64_t messages = 1000;
  std::int64_t prefill = 0;
  std::size_t server_threads = 4;
  std::size_t client_threads = 2;
  std::size_t connect_parallel = 32;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Percentiles {
  std::vector<double> v;
  double pct(double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  }
};

// The text of the message with sequence number seq, as a sender writes it.
std::string message_text(std::int64_t seq) {
  return "Nachricht " + std::to_string(seq) + " mit etwas Text, wie er im Alltag vorkommt";
}

// --- the server ------------------------------------------------------------------------

asio::awaitable<void> serve_connection(std::shared_ptr<AppState> state, const ws::Dispatcher* dispatcher,
                                       tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  ws::UpgradeRequest req;
  boost::system::error_code ec;
  const auto peer = stream.socket().remote_endpoint(ec);
  co_await beast::http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  ws::GatewayOptions options;
  options.dispatcher = dispatcher;
  co_await ws::serve_upgrade(state, stream, std::move(req), peer, options);
}

asio::awaitable<void> accept_loop(std::shared_ptr<AppState> state, const ws::Dispatcher* dispatcher,
                                  tcp::acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    // As the server's listener does: small frames (a reply after an event) go out at once.
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(socket.get_executor(), serve_connection(state, dispatcher, std::move(socket)), asio::detached);
  }
}

// --- the clients -----------------------------------------------------------------------

struct Track {
  std::atomic<std::int64_t> sent_ns{0};
  std::atomic<std::int64_t> replied_ns{0};
  std::atomic<std::int64_t> last_ns{0};
  std::atomic<std::int64_t> received{0};
};

struct Shared {
  Options options;
  std::vector<Track> tracks;
  std::atomic<std::int64_t> fully_delivered{0};
  std::atomic<std::int64_t> signed_in{0};
  std::atomic<std::int64_t> failures{0};
  explicit Shared(const Options& o) : options(o), tracks(static_cast<std::size_t>(o.messages)) {}
};

struct Client : std::enable_shared_from_this<Client> {
  using Ws = beast::websocket::stream<beast::tcp_stream>;
  Client(asio::any_io_executor ex, Shared& shared) : ws(ex), reply_signal(ex), shared(shared) {
    reply_signal.expires_at(Clock::time_point::max());
  }
  Ws ws;
  asio::steady_timer reply_signal;  // cancelled when a reply comes in
  Shared& shared;
  std::int64_t replies = 0;

  void on_frame(std::string_view text) {
    if (text.starts_with(R"({"ev":"message.created")")) {
      // The nonce stands last: ...,"nonce":"<seq>"}}
      const auto at = text.rfind(R"("nonce":")");
      if (at == std::string_view::npos) return;
      const auto seq = std::strtoll(text.data() + at + 9, nullptr, 10);
      if (seq < 0 || seq >= static_cast<std::int64_t>(shared.tracks.size())) return;
      auto& t = shared.tracks[static_cast<std::size_t>(seq)];
      const auto now = now_ns();
      std::int64_t last = t.last_ns.load();
      while (now > last && !t.last_ns.compare_exchange_weak(last, now)) {
      }
      if (t.received.fetch_add(1) + 1 == shared.options.connections) shared.fully_delivered.fetch_add(1);
    } else if (text.starts_with(R"({"d":)") || text.starts_with(R"({"err":)")) {
      if (text.starts_with(R"({"err":)")) shared.failures.fetch_add(1);
      ++replies;
      reply_signal.cancel();
    }
  }

  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto data = buffer.cdata();
      on_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer.consume(buffer.size());
    }
  }

  // Keeps the connection inside the idle deadline while the others connect.
  asio::awaitable<void> keepalive() {
    auto self = shared_from_this();
    asio::steady_timer timer(ws.get_executor());
    for (;;) {
      timer.expires_after(std::chrono::seconds(20));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !ws.is_open()) co_return;
      co_await ws.async_write(asio::buffer(std::string_view(R"({"op":"ping"})")),
                              asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::awaitable<bool> connect(unsigned short port, std::string token) {
    boost::system::error_code ec;
    co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec);
    ws.read_message_max(256 * 1024 * 1024);
    co_await ws.async_handshake("127.0.0.1", "/api/v1/ws", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    const std::string auth = R"({"id":1,"op":"auth","d":{"token":")" + token + R"("}})";
    co_await ws.async_write(asio::buffer(auth), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    beast::flat_buffer buffer;
    for (;;) {
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      const auto data = buffer.cdata();
      std::string_view text(static_cast<const char*>(data.data()), data.size());
      const bool is_reply = text.ends_with(R"("re":1})");
      const bool ok = text.ends_with(R"("ok":true,"re":1})");
      buffer.consume(buffer.size());
      if (is_reply) co_return ok;
    }
  }

  // Sends its share of the messages, one at a time.
  asio::awaitable<void> send_messages(std::int64_t channel, std::int64_t first, std::int64_t step) {
    auto self = shared_from_this();
    std::int64_t id = 100;
    for (std::int64_t seq = first; seq < shared.options.messages; seq += step) {
      auto& t = shared.tracks[static_cast<std::size_t>(seq)];
      const std::string req = R"({"id":)" + std::to_string(++id) + R"(,"op":"message.send","d":{"channel_id":)" +
                              std::to_string(channel) + R"(,"content":")" + message_text(seq) + R"(","nonce":")" +
                              std::to_string(seq) + R"("}})";
      const auto before = replies;
      t.sent_ns = now_ns();
      boost::system::error_code ec;
      co_await ws.async_write(asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      while (replies == before) {
        co_await reply_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        reply_signal.expires_at(Clock::time_point::max());
      }
      t.replied_ns = now_ns();
    }
  }
};

// --- setup -----------------------------------------------------------------------------

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<db::Db> db;
  std::shared_ptr<AppState> state;
  std::int64_t channel = 0;
  std::vector<std::string> tokens;
};

// Every connection costs two descriptors here, the client's and the server's.
void raise_fd_limit(std::int64_t connections) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections) * 2 + 1024;
  if (rl.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;  // allowed with CAP_SYS_RESOURCE
  }
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < wanted) {
    std::fprintf(stderr, "descriptor limit %llu is too low for %lld connections\n",
                 static_cast<unsigned long long>(rl.rlim_max), static_cast<long long>(connections));
  }
}

// Stores `count` older messages of the members in the channel: one transaction, the rows
// first and the full-text index in one pass at the end, then the log checkpointed.
void prefill_messages(db::Connection& c, std::int64_t channel, std::int64_t members, std::int64_t count) {
  const auto start = Clock::now();
  c.exec("BEGIN");
  std::string trigger;
  {
    auto s = c.prepare("SELECT sql FROM sqlite_master WHERE type='trigger' AND name='messages_ai'");
    if (!s.step()) throw std::runtime_error("no insert trigger of the full-text index");
    trigger = s.column_text(0);
  }
  c.exec("DROP TRIGGER messages_ai");
  auto msg = c.prepare("INSERT INTO messages (channel_id, author_id, content, created_at) VALUES (?1, ?2, ?3, ?4)");
  bench::Words words(42);
  std::uniform_int_distribution<std::int64_t> pick_member(1, members);
  const std::int64_t t0 = now_ms() - count * 1000;
  for (std::int64_t i = 1; i <= count; ++i) {
    msg.reset();
    msg.bind_all(channel, pick_member(words.rng()), words.sentence(), t0 + i * 1000).run();
  }
  c.exec("INSERT INTO messages_fts(messages_fts) VALUES('rebuild')");
  c.exec(trigger);
  c.exec("COMMIT");
  std::printf("prefilled %lld messages in %.1f s\n", static_cast<long long>(count),
              std::chrono::duration<double>(Clock::now() - start).count());
  std::fflush(stdout);
}

Fixture build(const Options& o, asio::thread_pool& blocking) {
  Fixture f;
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-chat-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  f.dir = tmpl;
  std::filesystem::create_directories(f.dir / "uploads" / "avatars");
  auto conn = db::open_database(f.dir);
  if (!conn) throw std::runtime_error("open: " + conn.error().text());
  if (auto m = db::migrate_schema(*conn); !m) throw std::runtime_error("migrate: " + m.error());
  f.db = db::Db::create(std::move(*conn));
  auto seeded = db::seed_defaults(*f.db);
  if (!seeded) throw std::runtime_error("seed: " + seeded.error().msg);

  f.tokens.reserve(static_cast<std::size_t>(o.members));
  f.db->locked([&](db::Connection* c) {
    c->exec("BEGIN");
    auto role_stmt = c->prepare("SELECT id FROM roles WHERE is_default=1");
    role_stmt.step();
    const auto default_role = role_stmt.column_int64(0);
    auto chan = c->prepare("SELECT id FROM channels WHERE kind='text' ORDER BY id LIMIT 1");
    chan.step();
    f.channel = chan.column_int64(0);
    auto user = c->prepare("INSERT INTO users (id, username, password_hash, created_at) VALUES (?1, ?2, 'x', 1)");
    auto member = c->prepare("INSERT INTO user_roles (user_id, role_id) VALUES (?1, ?2)");
    auto session = c->prepare(
        "INSERT INTO sessions (token_hash, user_id, created_at, last_seen) VALUES (?1, ?2, ?3, ?3)");
    const auto now = now_ms();
    for (std::int64_t i = 1; i <= o.members; ++i) {
      user.reset();
      user.bind_all(i, "member" + std::to_string(i)).run();
      member.reset();
      member.bind_all(i, default_role).run();
      const std::string token = "bench-token-" + std::to_string(i);
      const auto hash = auth::token_hash(token);
      session.reset();
      session.bind(1, std::span<const std::uint8_t>(hash)).bind(2, i).bind(3, now).run();
      f.tokens.push_back(token);
    }
    c->exec("COMMIT");
    return 0;
  });
  f.db->locked([&](db::Connection* c) {
    if (o.prefill > 0) prefill_messages(*c, f.channel, o.members, o.prefill);
    // The sends start from a clean log, as a server does after its start.
    c->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  });
  auto snap = f.db->locked([](db::Connection* c) { return store::load_permission_snapshot(*c); });
  if (!snap) throw std::runtime_error("snapshot: " + snap.error().msg);

  config::Config cfg;
  cfg.limits.max_connections = static_cast<std::uint64_t>(o.connections) + 100;
  cfg.limits.ops_per_sec = 1e9;
  cfg.limits.ops_burst = 1e9;
  cfg.limits.messages_per_sec = 1e9;
  cfg.limits.messages_burst = 1e9;
  f.state = std::make_shared<AppState>(cfg, f.dir, f.db, seeded->settings,
                                       std::make_shared<const PermissionSnapshot>(std::move(*snap)), "secret",
                                       std::nullopt, blocking);
  return f;
}

void sql_step(sqlite3* h, sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error(std::string("bare insert: ") + sqlite3_errmsg(h));
  sqlite3_reset(s);
}

// The writes of the sends as bare statements prepared once, on the same database with
// nothing else running: BEGIN, the message (the same texts, channel and authors as the
// sends, none of them a reply or with a mention), COMMIT.
struct BareInsert {
  double per_s = 0;   // messages per second
  double cpu_ms = 0;  // CPU time of the inserting thread per message
};

double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

BareInsert bare_insert(Fixture& f, const Options& o) {
  return f.db->locked([&](db::Connection* c) {
    sqlite3* h = c->handle();
    sqlite3_stmt* stmts[3] = {nullptr, nullptr, nullptr};
    const char* sql[3] = {"BEGIN DEFERRED", "COMMIT",
                          "INSERT INTO messages (channel_id, author_id, content, reply_to, created_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)"};
    for (int i = 0; i < 3; ++i) {
      if (sqlite3_prepare_v2(h, sql[i], -1, &stmts[i], nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(h));
    }
    auto [begin, commit, msg] = stmts;
    std::vector<std::string> texts;
    for (std::int64_t seq = o.messages; seq < 2 * o.messages; ++seq) texts.push_back(message_text(seq));
    const auto start = Clock::now();
    const double cpu0 = thread_cpu_s();
    for (std::int64_t i = 0; i < o.messages; ++i) {
      const auto& text = texts[static_cast<std::size_t>(i)];
      sql_step(h, begin);
      sqlite3_bind_int64(msg, 1, f.channel);
      sqlite3_bind_int64(msg, 2, 1 + i % o.senders);
      sqlite3_bind_text(msg, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      sqlite3_bind_null(msg, 4);
      sqlite3_bind_int64(msg, 5, now_ms());
      sql_step(h, msg);
      sql_step(h, commit);
    }
    const double cpu = thread_cpu_s() - cpu0;
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto* st : stmts) sqlite3_finalize(st);
    const double n = static_cast<double>(o.messages);
    return BareInsert{n / s, cpu * 1000.0 / n};
  });
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const auto v = std::strtoll(argv[i + 1], nullptr, 10);
    if (k == "--members") o.members = v;
    else if (k == "--connections") o.connections = v;
    else if (k == "--senders") o.senders = v;
    else if (k == "--messages") o.messages = v;
    else if (k == "--prefill") o.prefill = v;
    else if (k == "--server-threads") o.server_threads = static_cast<std::size_t>(v);
    else if (k == "--client-threads") o.client_threads = static_cast<std::size_t>(v);
    else if (k == "--connect-parallel") o.connect_parallel = static_cast<std::size_t>(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (o.connections < o.members) o.connections = o.members;
  o.senders = std::clamp<std::int64_t>(o.senders, 1, o.members);
  return o;
}

// The client side: signs in every connection, sends, measures and prints. One byte on
// `marks` tells the server side that the sends begin, one more that they have ended.
int run_clients(const Options& o, unsigned short port, std::int64_t channel, int marks) {
  Shared shared(o);
  asio::io_context client_ioc;
  auto client_work = asio::make_work_guard(client_ioc);
  std::vector<std::thread> client_threads;
  for (std::size_t i = 0; i < o.client_threads; ++i) client_threads.emplace_back([&] { client_ioc.run(); });

  // Sign in every member, a few at a time.
  // Client i signs in as member i mod N, so the first N clients are N different members.
  std::vector<std::shared_ptr<Client>> clients(static_cast<std::size_t>(o.connections));
  const auto connect_start = Clock::now();
  {
    std::atomic<std::size_t> next{0};
    auto worker = [&]() -> asio::awaitable<void> {
      for (;;) {
        const auto i = next.fetch_add(1);
        if (i >= clients.size()) co_return;
        auto c = std::make_shared<Client>(asio::make_strand(client_ioc), shared);
        if (!co_await c->connect(port, "bench-token-" + std::to_string(i % static_cast<std::size_t>(o.members) + 1))) {
          std::fprintf(stderr, "connection %zu could not sign in\n", i + 1);
          std::exit(1);
        }
        clients[i] = c;
        asio::co_spawn(c->ws.get_executor(), c->read_loop(), asio::detached);
        asio::co_spawn(c->ws.get_executor(), c->keepalive(), asio::detached);
        shared.signed_in.fetch_add(1);
      }
    };
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < o.connect_parallel; ++i) {
      done.push_back(asio::co_spawn(client_ioc, worker(), asio::use_future));
    }
    for (auto& d : done) d.get();
  }
  const double connect_s = std::chrono::duration<double>(Clock::now() - connect_start).count();

  // Send.
  const char mark = 1;
  if (::write(marks, &mark, 1) != 1) std::_Exit(1);
  const auto send_start = Clock::now();
  {
    std::vector<std::future<void>> done;
    for (std::int64_t s = 0; s < o.senders; ++s) {
      auto& c = clients[static_cast<std::size_t>(s)];
      done.push_back(asio::co_spawn(c->ws.get_executor(), c->send_messages(channel, s, o.senders), asio::use_future));
    }
    for (auto& d : done) d.get();
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - send_start).count();
  if (::write(marks, &mark, 1) != 1) std::_Exit(1);
  // Wait for the last deliveries (bounded).
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (shared.fully_delivered.load() < o.messages && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  Percentiles fanout, reply;
  std::int64_t incomplete = 0;
  for (auto& t : shared.tracks) {
    reply.v.push_back(static_cast<double>(t.replied_ns - t.sent_ns) / 1e6);
    if (t.received.load() < o.connections) {
      ++incomplete;
      continue;
    }
    fanout.v.push_back(static_cast<double>(t.last_ns - t.sent_ns) / 1e6);
  }
  std::printf("members %lld  connections %lld  senders %lld  messages %lld  server threads %zu  client threads %zu\n",
              static_cast<long long>(o.members), static_cast<long long>(o.connections), static_cast<long long>(o.senders),
              static_cast<long long>(o.messages), o.server_threads, o.client_threads);
  std::printf("  sign-in of all connections      %8.2f s\n", connect_s);
  std::printf("  persisted message.send          %8.1f /s   (%lld refused)\n",
              static_cast<double>(o.messages) / send_s, static_cast<long long>(shared.failures.load()));
  std::printf("  reply round trip                p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", reply.pct(50),
              reply.pct(99), reply.pct(100));
  std::printf("  all %lld viewers have the event  p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  (%lld incomplete)\n",
              static_cast<long long>(o.connections), fanout.pct(50), fanout.pct(99), fanout.pct(100),
              static_cast<long long>(incomplete));
  std::fflush(stdout);

  // Tear down without waiting for every session's goodbye.
  std::_Exit(incomplete == 0 && shared.failures.load() == 0 ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  raise_fd_limit(o.connections);

  int pipe_fds[2];
  int mark_fds[2];
  if (::pipe(pipe_fds) != 0 || ::pipe(mark_fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(pipe_fds[1]);
    ::close(mark_fds[0]);
    std::int64_t handshake[2] = {0, 0};  // port, channel
    if (::read(pipe_fds[0], handshake, sizeof handshake) != sizeof handshake) std::_Exit(1);
    return run_clients(o, static_cast<unsigned short>(handshake[0]), handshake[1], mark_fds[1]);
  }
  ::close(pipe_fds[0]);
  ::close(mark_fds[1]);

  asio::thread_pool blocking(2);
  Fixture f = build(o, blocking);
  const auto stored_before = f.db->locked([](db::Connection* c) {
    auto s = c->prepare("SELECT COUNT(*) FROM messages");
    s.step();
    return s.column_int64(0);
  });

  // The server's CPU time (all its threads), the database thread's and the wall clock at
  // the clients' two marks: the cost of the sends themselves, whatever else runs on the
  // machine.
  double send_cpu_s[2] = {0, 0};
  double db_cpu_s[2] = {0, 0};
  Clock::time_point wall[2];
  std::thread marker([&] {
    for (int i = 0; i < 2; ++i) {
      char m;
      if (::read(mark_fds[0], &m, 1) != 1) return;
      wall[i] = Clock::now();
      timespec ts{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      send_cpu_s[i] = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
      std::packaged_task<double()> read_db_cpu(thread_cpu_s);
      auto db_cpu = read_db_cpu.get_future();
      asio::post(f.db->executor(), [&read_db_cpu] { read_db_cpu(); });
      db_cpu_s[i] = db_cpu.get();
    }
  });

  ws::Dispatcher dispatcher;
  chat::register_chat_ops(dispatcher);

  asio::io_context server_ioc;
  tcp::acceptor acceptor(server_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  asio::co_spawn(server_ioc, accept_loop(f.state, &dispatcher, acceptor), asio::detached);
  auto server_work = asio::make_work_guard(server_ioc);
  std::vector<std::thread> server_threads;
  for (std::size_t i = 0; i < o.server_threads; ++i) server_threads.emplace_back([&] { server_ioc.run(); });

  const std::int64_t handshake[2] = {acceptor.local_endpoint().port(), f.channel};
  if (::write(pipe_fds[1], handshake, sizeof handshake) != sizeof handshake) std::_Exit(1);
  ::close(pipe_fds[1]);

  int status = 0;
  ::waitpid(child, &status, 0);
  marker.join();
  const double n = static_cast<double>(o.messages);
  const double send_wall_s = std::chrono::duration<double>(wall[1] - wall[0]).count();
  std::printf("  server CPU per send (all threads) %8.3f ms\n", (send_cpu_s[1] - send_cpu_s[0]) * 1000.0 / n);
  std::printf("  database thread CPU per send    %8.3f ms   (busy %.0f %% of the sends' time)\n",
              (db_cpu_s[1] - db_cpu_s[0]) * 1000.0 / n,
              send_wall_s > 0 ? 100.0 * (db_cpu_s[1] - db_cpu_s[0]) / send_wall_s : 0.0);
  const auto stored = f.db->locked([](db::Connection* c) {
    auto s = c->prepare("SELECT COUNT(*) FROM messages");
    s.step();
    return s.column_int64(0);
  });
  std::printf("  messages stored                 %8lld   (%lld before the sends)\n", static_cast<long long>(stored),
              static_cast<long long>(stored_before));
  std::fflush(stdout);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    const auto bare = bare_insert(f, o);
    std::printf("  bare SQLite insert, same database %8.1f /s   (the same %lld messages, one transaction each)\n",
                bare.per_s, static_cast<long long>(o.messages));
    std::printf("  bare insert CPU per message     %8.3f ms\n", bare.cpu_ms);
    std::printf("  message.send / bare insert      %8.0f %%\n", 100.0 * (n / send_wall_s) / bare.per_s);
    std::fflush(stdout);
  }
  std::error_code ec;
  std::filesystem::remove_all(f.dir, ec);
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
