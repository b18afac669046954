#include "store/seed.hpp"

#include <array>

#include "base/random.hpp"
#include "base/time.hpp"
#include "store/invites.hpp"

namespace korvo::db {

namespace {

struct DefaultRole {
  const char* name;
  std::int64_t permissions;
  std::int64_t position;
  const char* color;
  bool is_default;
};

constexpr std::array<DefaultRole, 4> kDefaultRoles{{
    {"Administrator", 0x40000000, 40, "#e5484d", false},
    {"Moderator", 0x7CFDF, 30, "#3e9b4f", false},
    {"Mitglied", 0x3CB, 20, "", true},
    {"Gast", 0xC3, 10, "#8b8d98", false},
}};

std::int64_t count(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt.step()) throw DbError(101, "Query returned no rows");
  return stmt.column_int64(0);
}

// Writes the first-run content in one transaction. Only the roles are certain to be
// missing here: a database whose roles were all deleted keeps its settings row and its
// structure, which are written only when absent.
std::expected<void, ApiError> seed_first_run(Connection& conn) {
  Transaction tx(conn);
  for (const auto& role : kDefaultRoles) {
    conn.prepare("INSERT INTO roles (name, permissions, position, color, is_default) VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind_all(role.name, role.permissions, role.position, role.color, role.is_default)
        .run();
  }
  const std::int64_t seeded_at = now_ms();

  const bool has_structure =
      count(conn, "SELECT (SELECT count(*) FROM categories) + (SELECT count(*) FROM channels WHERE kind <> 'dm')") > 0;
  if (!has_structure) {
    conn.prepare("INSERT INTO categories (name, position) VALUES ('Textkanäle', 0)").run();
    const std::int64_t text_category = conn.last_insert_rowid();
    conn.prepare("INSERT INTO categories (name, position) VALUES ('Sprachkanäle', 1)").run();
    const std::int64_t voice_category = conn.last_insert_rowid();
    conn.prepare(
            "INSERT INTO channels (kind, name, topic, category_id, position, created_at) "
            "VALUES ('text', 'allgemein', 'Allgemeiner Austausch', ?1, 0, ?2)")
        .bind_all(text_category, seeded_at)
        .run();
    conn.prepare(
            "INSERT INTO channels (kind, name, category_id, position, created_at) "
            "VALUES ('voice', 'Allgemein', ?1, 0, ?2)")
        .bind_all(voice_category, seeded_at)
        .run();
  }

  auto existing = store::get_setting(conn, "server");
  if (!existing) return std::unexpected(existing.error());
  if (!existing->has_value()) {
    if (auto saved = store::save_server_settings(conn, ServerSettings{}); !saved) return saved;
  }
  tx.commit();
  return {};
}

}  // namespace

std::expected<SeedResult, ApiError> seed_defaults(Db& db) {
  return db.locked([](Connection* conn) -> std::expected<SeedResult, ApiError> {
    if (conn == nullptr) return std::unexpected(ApiError(ErrorKind::Internal, "Datenbank ist geschlossen"));
    return catch_db([&]() -> std::expected<SeedResult, ApiError> {
      if (count(*conn, "SELECT count(*) FROM roles") < 1) {
        if (auto seeded = seed_first_run(*conn); !seeded) return std::unexpected(seeded.error());
      }

      SeedResult result;
      auto settings = store::read_server_settings(*conn);
      if (!settings) return std::unexpected(settings.error());
      result.settings = std::move(*settings);

      auto snapshot = store::load_permission_snapshot(*conn);
      if (!snapshot) return std::unexpected(snapshot.error());
      result.snapshot = std::make_shared<const PermissionSnapshot>(std::move(*snapshot));

      auto owners = store::count_active_owners(*conn);
      if (!owners) return std::unexpected(owners.error());
      if (*owners == 0) {
        auto code = store::find_owner_setup_code(*conn);
        if (!code) return std::unexpected(code.error());
        if (!code->has_value()) {
          std::string fresh = random_code(12);
          if (auto ins = store::insert_invite(*conn, fresh, std::nullopt, std::nullopt, 1, std::nullopt, true); !ins) {
            return std::unexpected(ins.error());
          }
          *code = std::move(fresh);
        }
        result.setup_code = std::move(**code);
      }

      auto secret = store::get_setting(*conn, "turn_secret");
      if (!secret) return std::unexpected(secret.error());
      if (secret->has_value()) {
        result.turn_secret = std::move(**secret);
      } else {
        result.turn_secret = random_hex(32);
        if (auto up = store::upsert_setting(*conn, "turn_secret", result.turn_secret); !up) {
          return std::unexpected(up.error());
        }
      }
      return result;
    });
  });
}

}  // namespace korvo::db
