#include "features/auth/registration.hpp"

#include <sqlite3.h>

#include <vector>

#include "base/time.hpp"
#include "base/unicode_text.hpp"
#include "db/db.hpp"
#include "model/permissions.hpp"
#include "store/audit.hpp"
#include "store/members.hpp"
#include "store/sessions.hpp"
#include "store/users.hpp"

namespace korvo::auth {

std::optional<std::int64_t> highest_admin_role(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT id FROM roles WHERE (permissions & ?1) != 0 ORDER BY position DESC LIMIT 1");
  stmt.bind(1, perm::ADMINISTRATOR);
  if (!stmt.step()) return std::nullopt;
  return stmt.column_int64(0);
}

std::expected<RegisterResult, ApiError> register_user(db::Connection& conn, const RegisterInput& in) {
  return register_user(conn, in, now_ms());
}

std::expected<RegisterResult, ApiError> register_user(db::Connection& conn, const RegisterInput& in,
                                                      std::int64_t now) {
  return db::catch_db([&]() -> std::expected<RegisterResult, ApiError> {
    db::Transaction tx(conn);
    std::vector<std::int64_t> roles;
    bool default_roles = false;
    std::string status = "active";
    bool owner = false;

    if (in.invite) {
      std::string code = trim_white_space(*in.invite);
      for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      std::optional<std::int64_t> expires_at, max_uses, role_id;
      std::int64_t uses = 0;
      bool owner_setup = false;
      {
        auto stmt = conn.prepare("SELECT expires_at, max_uses, uses, role_id, owner_setup FROM invites WHERE code=?1");
        stmt.bind(1, code);
        if (!stmt.step()) return std::unexpected(ApiError(ErrorKind::InvalidInvite, "Einladung ist ungültig"));
        expires_at = stmt.column_opt_int64(0);
        max_uses = stmt.column_opt_int64(1);
        uses = stmt.column_int64(2);
        role_id = stmt.column_opt_int64(3);
        owner_setup = stmt.column_int64(4) != 0;
      }
      bool spent = max_uses && uses >= *max_uses;
      bool expired = expires_at && *expires_at < now;
      if (spent || expired) return std::unexpected(ApiError(ErrorKind::InvalidInvite, "Einladung ist abgelaufen"));
      if (owner_setup) {
        conn.prepare("DELETE FROM invites WHERE code=?1").bind(1, code).run();
        if (auto admin = highest_admin_role(conn)) roles.push_back(*admin);
        owner = true;
      } else {
        conn.prepare("UPDATE invites SET uses = uses + 1 WHERE code=?1").bind(1, code).run();
        if (role_id) roles.push_back(*role_id);
        else default_roles = true;
      }
    } else if (in.mode == RegistrationMode::Approval) {
      status = "pending";
    } else {
      default_roles = true;
    }
    if (default_roles) {
      auto defaults = store::default_role_ids(conn);
      if (!defaults) return std::unexpected(std::move(defaults.error()));
      roles = std::move(*defaults);
    }

    if (!owner && in.mode == RegistrationMode::Closed) {
      return std::unexpected(ApiError(ErrorKind::RegistrationClosed, "Registrierung ist geschlossen"));
    }

    try {
      auto stmt = conn.prepare(
          "INSERT INTO users (username, password_hash, status, is_owner, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
      stmt.bind_all(in.username, in.password_hash, status, owner ? 1 : 0, now);
      stmt.run();
    } catch (const db::DbError& e) {
      if ((e.code() & 0xff) == SQLITE_CONSTRAINT) {
        return std::unexpected(ApiError(ErrorKind::UsernameTaken, "Benutzername ist bereits vergeben"));
      }
      throw;
    }
    const std::int64_t user_id = conn.last_insert_rowid();
    if (auto granted = store::add_user_role(conn, user_id, roles); !granted) {
      return std::unexpected(std::move(granted.error()));
    }
    const bool active = status == "active";
    if (active) {
      auto s = store::insert_session(conn, user_id, in.token_hash, in.device, now);
      if (!s) return std::unexpected(std::move(s.error()));
    }
    // A refused audit row is only logged; one whose failure took the transaction down
    // throws, and the account is not committed in pieces.
    store::insert_audit_row(conn, user_id, owner ? "owner.setup" : "user.register", "user:" + std::to_string(user_id),
                            status);
    tx.commit();

    auto user = store::get_user(conn, user_id);
    if (!user) return std::unexpected(std::move(user.error()));
    if (!*user) return std::unexpected(ApiError::internal());
    return RegisterResult{std::move(**user), active, owner};
  });
}

}  // namespace korvo::auth
