// A data folder for load runs against the real server: N members, each with one session.
//
//   bench_seed --data DIR --members N [--tokens FILE] [--password PW] [--prefix NAME]
//
// Creates DIR (it must not hold a database yet), gives it the first-run rows, opens
// registration and registers N members "<prefix>1".."<prefix>N" through the registration's
// own store job, so each one gets the default roles (which can view the first text channel),
// a session and an audit row exactly as a sign-up over HTTP would. Hashing a password costs
// tens of milliseconds, so one hash of PW is made and shared by every member: their logins
// all verify against PW. One session token per line goes to FILE (default DIR/tokens.txt);
// the last output line is key=value pairs with the id of the channel everyone views.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/password/password.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "features/auth/registration.hpp"
#include "state/session.hpp"
#include "store/seed.hpp"
#include "store/settings.hpp"

namespace {

using namespace korvo;

struct Options {
  std::filesystem::path data;
  std::filesystem::path tokens;
  std::int64_t members = 1000;
  std::string password = "benchmark-password";
  std::string prefix = "member";
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_seed: %s\n", what.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view k = argv[i];
    if (i + 1 >= argc) fail("missing value for " + std::string(k));
    const std::string v = argv[++i];
    if (k == "--data") o.data = v;
    else if (k == "--tokens") o.tokens = v;
    else if (k == "--members") o.members = std::strtoll(v.c_str(), nullptr, 10);
    else if (k == "--password") o.password = v;
    else if (k == "--prefix") o.prefix = v;
    else fail("unknown option " + std::string(k));
  }
  if (o.data.empty() || o.members < 1) {
    fail("usage: bench_seed --data DIR --members N [--tokens FILE] [--password PW] [--prefix NAME]");
  }
  if (o.tokens.empty()) o.tokens = o.data / "tokens.txt";
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (std::filesystem::exists(o.data / db::kDatabaseFile)) fail(o.data.string() + " already holds a database");
  std::filesystem::create_directories(o.data / "uploads" / "avatars");

  auto conn = db::open_database(o.data);
  if (!conn) fail("open: " + conn.error().text());
  if (auto m = db::migrate_schema(*conn); !m) fail("migrate: " + m.error());
  auto db = db::Db::create(std::move(*conn));
  auto seeded = db::seed_defaults(*db);
  if (!seeded) fail("first-run rows: " + seeded.error().msg);

  auto hash = auth::hash_password(o.password);
  if (!hash) fail("password hash: " + hash.error().msg);

  std::ofstream tokens(o.tokens, std::ios::trunc);
  if (!tokens) fail("cannot write " + o.tokens.string());

  const std::int64_t channel = db->locked([&](db::Connection* c) -> std::int64_t {
    ServerSettings settings = seeded->settings;
    settings.registration_mode = RegistrationMode::Open;
    if (auto saved = store::save_server_settings(*c, settings); !saved) fail("settings: " + saved.error().msg);

    const auto now = now_ms();
    for (std::int64_t i = 1; i <= o.members; ++i) {
      const std::string token = auth::new_session_token();
      auth::RegisterInput in;
      in.username = o.prefix + std::to_string(i);
      in.password_hash = *hash;
      in.mode = RegistrationMode::Open;
      in.token_hash = auth::token_hash(token);
      in.device = "bench";
      auto made = auth::register_user(*c, in, now);
      if (!made) fail("member " + in.username + ": " + made.error().msg);
      if (!made->active) fail("member " + in.username + " is not active");
      tokens << token << '\n';
    }
    auto chan = c->prepare("SELECT id FROM channels WHERE kind='text' ORDER BY position, id LIMIT 1");
    if (!chan.step()) fail("no text channel");
    return chan.column_int64(0);
  });
  tokens.close();
  if (!tokens) fail("cannot write " + o.tokens.string());
  db->close();
  std::printf("members=%lld channel=%lld tokens=%s\n", static_cast<long long>(o.members),
              static_cast<long long>(channel), o.tokens.string().c_str());
  return 0;
}
