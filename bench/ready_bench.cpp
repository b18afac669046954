// Start-state load time: how long the job that answers a connection's "auth" takes on a
// large database (by default 1000 members and 1,000,000 messages in 50 text channels).
//
//   ready_bench [--members N] [--messages N] [--channels N] [--runs N] [--data DIR]
//
// Without --data the database is built in a fresh temporary folder and removed at the end;
// with --data an existing quill.db there is reused as it is (built on the first run).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/time.hpp"
#include "db/db.hpp"
#include "store/ready.hpp"
#include "store/seed.hpp"

namespace {

using namespace korvo;
using Clock = std::chrono::steady_clock;

struct Options {
  std::int64_t members = 1000;
  std::int64_t messages = 1'000'000;
  std::int64_t channels = 50;
  int runs = 30;
  std::filesystem::path data;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void run(db::Connection& c, const std::string& sql) { c.exec(sql); }

// Members with roles, the extra text channels, the messages spread evenly over the text
// channels with mentions, and for member 1: read positions 500 messages behind in every
// channel, 10 direct messages (one held alone), relationships.
void build(db::Db& database, const Options& o) {
  database.locked([&](db::Connection* c) {
    db::Transaction tx(*c);
    const std::int64_t now = now_ms();
    auto user = c->prepare(
        "INSERT INTO users (id, username, display_name, password_hash, created_at) VALUES (?1, ?2, ?2, 'h', ?3)");
    for (std::int64_t id = 1; id <= o.members; ++id) {
      user.bind_all(id, "member" + std::to_string(id), now).run();
      user.reset();
    }
    run(*c, "INSERT INTO user_roles (user_id, role_id) SELECT id, 3 FROM users");
    run(*c, "INSERT INTO user_roles (user_id, role_id) SELECT id, 2 FROM users WHERE id % 20 = 0");
    // The seed made two channels; the rest are text channels in the first category.
    run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(std::max<std::int64_t>(0, o.channels - 2)) +
                ") INSERT INTO channels (kind, name, category_id, position, created_at) "
                "SELECT 'text', 'kanal-' || i, 1, i, 1 FROM n WHERE " +
                std::to_string(o.channels - 2) + " > 0");
    run(*c, "CREATE TEMP TABLE text_channels AS SELECT row_number() OVER (ORDER BY id) - 1 AS k, id FROM channels "
            "WHERE kind = 'text'");
    const std::string nchan = "(SELECT count(*) FROM text_channels)";
    run(*c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(o.messages) +
                ") INSERT INTO messages (id, channel_id, author_id, content, created_at) "
                "SELECT i, (SELECT id FROM text_channels WHERE k = i % " + nchan + "), 1 + i % " +
                std::to_string(o.members) + ", 'nachricht ' || i || ' über etwas', " + std::to_string(now) +
                " - (" + std::to_string(o.messages) + " - i) FROM n");
    // Every 47th message mentions someone else, every 997th member 1 (both spread over the
    // channels, as 47 and 997 share no factor with the channel count's usual values).
    run(*c, "INSERT INTO mentions (message_id, user_id, channel_id) SELECT id, 2 + (id / 47) % " +
                std::to_string(std::max<std::int64_t>(1, o.members - 1)) +
                ", channel_id FROM messages WHERE id % 47 = 0");
    run(*c, "INSERT OR IGNORE INTO mentions (message_id, user_id, channel_id) SELECT id, 1, channel_id FROM messages "
            "WHERE id % 997 = 0");
    run(*c, "INSERT INTO read_states (user_id, channel_id, last_read_id) "
            "SELECT 1, channel_id, max(id) - 500 * " + nchan + " FROM messages GROUP BY channel_id");
    for (std::int64_t peer = 2; peer <= 10; ++peer) {
      run(*c, "INSERT INTO channels (kind, name, created_at) VALUES ('dm', '', 1)");
      const std::string ch = std::to_string(c->last_insert_rowid());
      run(*c, "INSERT INTO dm_members (channel_id, user_id) VALUES (" + ch + ", 1), (" + ch + ", " +
                  std::to_string(peer) + ")");
      run(*c, "INSERT INTO read_states VALUES (" + std::to_string(peer) + ", " + ch + ", 0)");
    }
    run(*c, "INSERT INTO channels (kind, name, created_at) VALUES ('dm', '', 1)");
    run(*c, "INSERT INTO dm_members (channel_id, user_id) VALUES (" + std::to_string(c->last_insert_rowid()) + ", 1)");
    run(*c, "INSERT INTO relationships (user_id, target_id, kind) SELECT 1, id, 'friend' FROM users WHERE id BETWEEN 2 AND 21");
    tx.commit();
    run(*c, "ANALYZE");
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--members") o.members = std::atoll(value);
    else if (key == "--messages") o.messages = std::atoll(value);
    else if (key == "--channels") o.channels = std::atoll(value);
    else if (key == "--runs") o.runs = std::atoi(value);
    else if (key == "--data") o.data = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  const bool temporary = o.data.empty();
  if (temporary) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvo-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    o.data = tmpl;
  }
  const bool fresh = !std::filesystem::exists(o.data / db::kDatabaseFile);

  auto conn = db::open_database(o.data);
  if (!conn || !db::migrate_schema(*conn)) {
    std::fprintf(stderr, "cannot open the database in %s\n", o.data.c_str());
    return 1;
  }
  auto database = db::Db::create(std::move(*conn));
  if (!db::seed_defaults(*database)) return 1;
  if (fresh) {
    std::printf("building %lld members, %lld messages in %lld channels ...\n", static_cast<long long>(o.members),
                static_cast<long long>(o.messages), static_cast<long long>(o.channels));
    const auto start = Clock::now();
    build(*database, o);
    std::printf("built in %.1f s\n", ms_since(start) / 1000.0);
  }

  boost::asio::io_context io;
  std::vector<double> times;
  std::size_t dms = 0, channels = 0, users = 0, mentions = 0;
  for (int r = 0; r <= o.runs; ++r) {
    const auto start = Clock::now();
    auto fut = boost::asio::co_spawn(
        io, database->call([](db::Connection& c) { return store::load_ready_state(c, 1); }), boost::asio::use_future);
    io.restart();
    io.run();
    auto state = fut.get();
    const double ms = ms_since(start);
    if (!state) {
      std::fprintf(stderr, "load failed: %s\n", state.error().msg.c_str());
      return 1;
    }
    if (r == 0) {
      std::printf("first load (cold caches): %.2f ms\n", ms);
      dms = state->dms.size();
      channels = state->channels.size();
      users = state->users ? state->users->size() : 0;
      mentions = state->mention_counts.size();
      continue;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
  std::printf("ready state of member 1: %zu users, %zu channels, %zu dms, mentions in %zu channels\n", users, channels,
              dms, mentions);
  std::printf("load over %zu runs: min %.2f ms, median %.2f ms, mean %.2f ms, max %.2f ms\n", times.size(), times.front(),
              times[times.size() / 2], mean, times.back());

  database->close();
  if (temporary) std::filesystem::remove_all(o.data);
  return 0;
}
