// Load figures of the message store on a large database.
//
//   store_bench [--messages N] [--channels N] [--users N] [--dir PATH] [--keep]
//
// Builds a database of N messages (default 1,000,000) spread over the channels (default 50)
// in one transaction, then measures through Db::call, as the server runs its jobs:
//   - the send job, one Db::call per message, one at a time and with 8 in flight;
//   - history pages of 50 (p50/p99);
//   - full-text search over every channel, and over one channel (p50/p99);
// and, for comparison, the writes of the send job as bare SQLite statements.
// Without --dir the database lives in a temporary folder that is removed at the end.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/time.hpp"
#include "db/db.hpp"
#include "store/messages.hpp"

#include "bench_text.hpp"

namespace {

using namespace korvo;
using bench::Words;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

struct Options {
  std::int64_t messages = 1'000'000;
  std::int64_t channels = 50;
  std::int64_t users = 1000;
  std::filesystem::path dir;
  bool keep = false;
};

// What a measurement gets to work with. Further figures (such as the ready-state load of a
// member) hook in through extra_measures below.
struct BenchDb {
  std::filesystem::path dir;
  std::shared_ptr<db::Db> db;
  Options options;
  std::int64_t first_message_id = 1;
  std::int64_t last_message_id = 0;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Latency {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(ms.size() - 1) + 0.5);
    return ms[std::min(i, ms.size() - 1)];
  }
  void print(const char* name) {
    std::printf("%-44s p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms   (%zu runs)\n", name, pct(50), pct(99), pct(100),
                ms.size());
  }
};

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sql failed: %s\n%s\n", err ? err : "?", sql.c_str());
    std::exit(1);
  }
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  return stmt;
}

void step_done(sqlite3* db, sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    std::fprintf(stderr, "step failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_reset(stmt);
}

// Users, channels and the messages with some mentions and reactions, in one transaction.
// The full-text index is built in one pass at the end instead of row by row.
void build_database(db::Connection& conn, const Options& o, Words& words, BenchDb& out) {
  sqlite3* db = conn.handle();
  const auto start = Clock::now();
  exec(db, "BEGIN");
  {
    sqlite3_stmt* user = prepare(db, "INSERT INTO users (id, username, display_name, password_hash, created_at) "
                                     "VALUES (?1, ?2, ?2, 'x', 1)");
    for (std::int64_t id = 1; id <= o.users; ++id) {
      std::string name = "user" + std::to_string(id);
      sqlite3_bind_int64(user, 1, id);
      sqlite3_bind_text(user, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      step_done(db, user);
    }
    sqlite3_finalize(user);
    sqlite3_stmt* channel =
        prepare(db, "INSERT INTO channels (id, kind, name, position, created_at) VALUES (?1, 'text', ?2, ?1, 1)");
    for (std::int64_t id = 1; id <= o.channels; ++id) {
      std::string name = "kanal-" + std::to_string(id);
      sqlite3_bind_int64(channel, 1, id);
      sqlite3_bind_text(channel, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      step_done(db, channel);
    }
    sqlite3_finalize(channel);
  }

  std::string insert_trigger;
  {
    sqlite3_stmt* s = prepare(db, "SELECT sql FROM sqlite_master WHERE type='trigger' AND name='messages_ai'");
    if (sqlite3_step(s) == SQLITE_ROW) insert_trigger = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  exec(db, "DROP TRIGGER messages_ai");

  sqlite3_stmt* msg = prepare(db, "INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  sqlite3_stmt* mention = prepare(db, "INSERT OR IGNORE INTO mentions (message_id, user_id, channel_id) VALUES (?1, ?2, ?3)");
  sqlite3_stmt* reaction =
      prepare(db, "INSERT OR IGNORE INTO reactions (message_id, user_id, emoji, created_at) VALUES (?1, ?2, ?3, ?4)");
  auto& rng = words.rng();
  std::uniform_int_distribution<std::int64_t> pick_channel(1, o.channels);
  std::uniform_int_distribution<std::int64_t> pick_user(1, o.users);
  static const char* emoji[] = {"👍", "🎉", "😂", "❤️", "👀"};
  const std::int64_t t0 = now_ms() - o.messages * 1000;
  for (std::int64_t id = 1; id <= o.messages; ++id) {
    const std::int64_t ch = pick_channel(rng);
    const std::string text = words.sentence();
    sqlite3_bind_int64(msg, 1, id);
    sqlite3_bind_int64(msg, 2, ch);
    sqlite3_bind_int64(msg, 3, pick_user(rng));
    sqlite3_bind_text(msg, 4, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(msg, 5, t0 + id * 1000);
    step_done(db, msg);
    if (id % 20 == 0) {
      sqlite3_bind_int64(mention, 1, id);
      sqlite3_bind_int64(mention, 2, pick_user(rng));
      sqlite3_bind_int64(mention, 3, ch);
      step_done(db, mention);
    }
    if (id % 25 == 0) {
      for (int r = 0; r < 3; ++r) {
        sqlite3_bind_int64(reaction, 1, id);
        sqlite3_bind_int64(reaction, 2, pick_user(rng));
        sqlite3_bind_text(reaction, 3, emoji[r], -1, SQLITE_STATIC);
        sqlite3_bind_int64(reaction, 4, t0 + id * 1000 + r);
        step_done(db, reaction);
      }
    }
  }
  sqlite3_finalize(msg);
  sqlite3_finalize(mention);
  sqlite3_finalize(reaction);
  const double rows_ms = ms_since(start);
  exec(db, "INSERT INTO messages_fts(messages_fts) VALUES('rebuild')");
  exec(db, insert_trigger);
  exec(db, "COMMIT");
  const double total_ms = ms_since(start);
  std::printf("database: %lld messages in %lld channels, %lld users: rows %.1f s, full-text index %.1f s, total %.1f s\n",
              static_cast<long long>(o.messages), static_cast<long long>(o.channels), static_cast<long long>(o.users),
              rows_ms / 1000, (total_ms - rows_ms) / 1000, total_ms / 1000);
  out.last_message_id = o.messages;
}

// The writes of the send job as bare statements, prepared once: BEGIN, the message, a
// mention on every tenth, COMMIT. No reply check, no reload.
void bare_insert(db::Connection& conn, const Options& o, Words& words, int count) {
  sqlite3* db = conn.handle();
  sqlite3_stmt* begin = prepare(db, "BEGIN DEFERRED");
  sqlite3_stmt* commit = prepare(db, "COMMIT");
  sqlite3_stmt* msg =
      prepare(db, "INSERT INTO messages (channel_id, author_id, content, reply_to, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  sqlite3_stmt* mention = prepare(db, "INSERT OR IGNORE INTO mentions (message_id, user_id, channel_id) VALUES (?1, ?2, ?3)");
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(words.sentence());
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const std::int64_t ch = 1 + i % o.channels;
    step_done(db, begin);
    sqlite3_bind_int64(msg, 1, ch);
    sqlite3_bind_int64(msg, 2, 1 + i % o.users);
    sqlite3_bind_text(msg, 3, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
    sqlite3_bind_null(msg, 4);
    sqlite3_bind_int64(msg, 5, now_ms());
    step_done(db, msg);
    if (i % 10 == 0) {
      sqlite3_bind_int64(mention, 1, sqlite3_last_insert_rowid(db));
      sqlite3_bind_int64(mention, 2, 2);
      sqlite3_bind_int64(mention, 3, ch);
      step_done(db, mention);
    }
    step_done(db, commit);
  }
  const double ms = ms_since(start);
  std::printf("%-44s %9.0f messages/s   (%d messages, %.3f ms each)\n", "bare SQLite insert (one transaction each)",
              count / (ms / 1000), count, ms / count);
  for (auto* s : {begin, commit, msg, mention}) sqlite3_finalize(s);
}

struct SendInput {
  std::int64_t channel;
  std::int64_t author;
  std::string text;
  std::optional<std::int64_t> reply_to;
  std::vector<std::int64_t> mentions;
};

asio::awaitable<void> send_one(db::Db& database, SendInput in, Latency* latency) {
  const auto start = Clock::now();
  // The job is a named local: g++ 12 destroys a temporary inside a co_await expression
  // twice when it owns memory.
  auto job = [in = std::move(in)](db::Connection& c) {
    return store::insert_message(c, in.channel, in.author, in.text, in.reply_to, in.mentions, std::vector<std::string>{});
  };
  auto sent = co_await database.call(std::move(job));
  if (!sent) {
    std::fprintf(stderr, "send failed: %s\n", sent.error().msg.c_str());
    std::exit(1);
  }
  if (latency) latency->add(ms_since(start));
}

std::vector<SendInput> send_inputs(const BenchDb& b, Words& words, int count) {
  std::vector<SendInput> inputs;
  for (int i = 0; i < count; ++i) {
    SendInput in{1 + i % b.options.channels, 1 + i % b.options.users, words.sentence(), std::nullopt, {}};
    if (i % 10 == 0) in.mentions = {2, 3};
    if (i % 5 == 0) in.reply_to = b.last_message_id - i;  // mostly in another channel: dropped
    inputs.push_back(std::move(in));
  }
  return inputs;
}

asio::awaitable<void> measure_sends(BenchDb& b, Words& words) {
  const int count = 20000;
  {
    auto inputs = send_inputs(b, words, count);
    Latency latency;
    const auto start = Clock::now();
    for (auto& in : inputs) co_await send_one(*b.db, std::move(in), &latency);
    const double ms = ms_since(start);
    std::printf("%-44s %9.0f messages/s   (%d messages, %.3f ms each)\n", "send job via Db::call, one at a time",
                count / (ms / 1000), count, ms / count);
    latency.print("send job via Db::call, round trip");
  }
  {
    // Eight callers at once, as several connections sending together.
    auto inputs = send_inputs(b, words, count);
    const auto start = Clock::now();
    auto ex = co_await asio::this_coro::executor;
    std::size_t next = 0;
    int running = 0;
    auto done_all = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
    std::function<void()> launch;
    launch = [&] {
      while (running < 8 && next < inputs.size()) {
        ++running;
        asio::co_spawn(ex, send_one(*b.db, std::move(inputs[next++]), nullptr), [&](std::exception_ptr) {
          --running;
          if (next < inputs.size()) {
            launch();
          } else if (running == 0) {
            done_all->cancel();
          }
        });
      }
    };
    launch();
    boost::system::error_code ec;
    co_await done_all->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const double ms = ms_since(start);
    std::printf("%-44s %9.0f messages/s   (%d messages)\n", "send job via Db::call, 8 in flight", count / (ms / 1000),
                count);
  }
}

asio::awaitable<void> measure_history(BenchDb& b, Words& words) {
  auto& rng = words.rng();
  std::uniform_int_distribution<std::int64_t> pick_channel(1, b.options.channels);
  std::uniform_int_distribution<std::int64_t> pick_id(b.first_message_id, b.last_message_id);
  Latency newest, older, after;
  for (int i = 0; i < 3000; ++i) {
    const std::int64_t ch = pick_channel(rng);
    const int kind = i % 3;
    std::optional<std::int64_t> before, after_id;
    if (kind == 1) before = pick_id(rng);
    if (kind == 2) after_id = pick_id(rng);
    const auto start = Clock::now();
    auto page = co_await b.db->call([=](db::Connection& c) { return store::message_history(c, ch, before, after_id, 50, 1); });
    const double ms = ms_since(start);
    if (!page || page->messages.empty()) {
      std::fprintf(stderr, "history failed or empty\n");
      std::exit(1);
    }
    (kind == 0 ? newest : kind == 1 ? older : after).add(ms);
  }
  newest.print("history page of 50, newest");
  older.print("history page of 50, before a random id");
  after.print("history page of 50, after a random id");
}

asio::awaitable<void> measure_search(BenchDb& b, Words& words) {
  std::vector<std::int64_t> channels;
  for (std::int64_t c = 1; c <= b.options.channels; ++c) channels.push_back(c);
  struct Kind {
    const char* name;
    std::function<std::string()> query;
    bool one_channel = false;
  };
  const std::vector<Kind> kinds = {
      {"search, one typical word", [&] { return words.word(); }},
      {"search, two typical words", [&] { return words.word() + " " + words.word(); }},
      {"search, one rare word", [&] { return words.rare(); }},
      {"search, one very common word", [&] { return words.common(); }},
      {"search, short prefix of 2 letters", [&] { return words.word().substr(0, 2); }},
      {"search, prefix of 4 letters", [&] { return words.word().substr(0, 4); }},
      {"search, one typical word in one channel", [&] { return words.word(); }, true},
      {"search, one very common word in one channel", [&] { return words.common(); }, true},
  };
  std::uniform_int_distribution<std::int64_t> pick_channel(1, b.options.channels);
  for (const auto& kind : kinds) {
    Latency latency;
    std::size_t hits = 0;
    for (int i = 0; i < 300; ++i) {
      const std::string q = kind.query();
      std::vector<std::int64_t> allowed = channels;
      if (kind.one_channel) allowed = {pick_channel(words.rng())};
      const auto start = Clock::now();
      auto found = co_await b.db->call([&](db::Connection& c) { return store::search_messages(c, q, allowed, 1); });
      latency.add(ms_since(start));
      if (!found) {
        std::fprintf(stderr, "search failed: %s\n", found.error().msg.c_str());
        std::exit(1);
      }
      hits += found->size();
    }
    std::printf("  (%.1f hits on average)\n", static_cast<double>(hits) / 300);
    latency.print(kind.name);
  }
}

// Figures of other store areas on the same database (for instance the ready-state load of
// one member among the users), each run after the message figures.
std::vector<std::pair<const char*, std::function<asio::awaitable<void>(BenchDb&)>>>& extra_measures() {
  static std::vector<std::pair<const char*, std::function<asio::awaitable<void>(BenchDb&)>>> measures;
  return measures;
}

asio::awaitable<void> run_all(BenchDb& b, Words& words) {
  co_await measure_sends(b, words);
  co_await measure_history(b, words);
  co_await measure_search(b, words);
  for (auto& [name, measure] : extra_measures()) {
    std::printf("-- %s\n", name);
    co_await measure(b);
  }
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--messages") o.messages = std::stoll(next());
    else if (a == "--channels") o.channels = std::stoll(next());
    else if (a == "--users") o.users = std::stoll(next());
    else if (a == "--dir") o.dir = next();
    else if (a == "--keep") o.keep = true;
    else {
      std::fprintf(stderr, "usage: store_bench [--messages N] [--channels N] [--users N] [--dir PATH] [--keep]\n");
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  bool made_dir = false;
  if (o.dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    o.dir = tmpl;
    made_dir = true;
  } else {
    std::filesystem::create_directories(o.dir);
  }

  auto conn = db::open_database(o.dir);
  if (!conn) {
    std::fprintf(stderr, "open failed: %s\n", conn.error().text().c_str());
    return 1;
  }
  if (auto migrated = db::migrate_schema(*conn); !migrated) {
    std::fprintf(stderr, "migration failed: %s\n", migrated.error().c_str());
    return 1;
  }
  std::printf("SQLite %s, database in %s\n", sqlite3_libversion(), o.dir.c_str());

  Words words(42);
  BenchDb b;
  b.dir = o.dir;
  b.options = o;
  build_database(*conn, o, words, b);
  // Start the measurements from a clean log, as a server does after its start.
  exec(conn->handle(), "PRAGMA wal_checkpoint(TRUNCATE)");
  bare_insert(*conn, o, words, 20000);
  b.db = db::Db::create(std::move(*conn));

  asio::io_context ioc;
  asio::co_spawn(ioc, run_all(b, words), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();

  b.db->close();
  b.db.reset();
  std::error_code ec;
  const auto size = std::filesystem::file_size(o.dir / db::kDatabaseFile, ec);
  std::printf("database file: %.0f MB\n", static_cast<double>(size) / 1048576.0);
  if (made_dir && !o.keep) std::filesystem::remove_all(o.dir, ec);
  return 0;
}
