/*
 * Calls register_user directly on a database connection, with no server in between, and reads the
 * tables back to see what a registration wrote. The fixture opens a database in its own temporary
 * directory and seeds three roles. A test adds invites by SQL, builds its request with input(),
 * and then compares the returned result with the rows for users, roles, invites, sessions and the
 * audit log. The cases cover the expiry limit, which roles an account gets, and what stays behind
 * after a refusal.
 */
#include <gtest/gtest.h>

#include "db/db_test_support.hpp"
#include "features/auth/registration.hpp"

namespace korvo::auth {
namespace {

using korvo::testing::query_int;
using korvo::testing::query_rows;

class RegistrationStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The role ids are fixed so that tests can compare them as literals. Mitglied, id 2, is the
    // one with is_default 1, so an invite that names no role must lead to it.
    conn.emplace(korvo::testing::open_at_version(tmp.path()));
    conn->exec(
        "INSERT INTO roles (id, name, permissions, position, is_default) VALUES "
        "(1, 'Administrator', 1073741824, 40, 0), (2, 'Mitglied', 971, 20, 1), (3, 'Gast', 195, 10, 0)");
  }
  RegisterInput input(const std::string& name, std::optional<std::string> invite,
                      RegistrationMode mode = RegistrationMode::Invite) {
    RegisterInput in;
    in.username = name;
    in.password_hash = "$argon2id$x";
    in.mode = mode;
    in.invite = std::move(invite);
    // The counter goes up before it is used, so the first request of a test is filled with 1 and
    // the second with 2, which keeps token hashes distinct within a test.
    in.token_hash.fill(static_cast<std::uint8_t>(++tokens));
    in.device = "pc";
    return in;
  }
  std::vector<std::string> roles_of(std::int64_t user) {
    return query_rows(*conn, "SELECT role_id FROM user_roles WHERE user_id=" + std::to_string(user) + " ORDER BY role_id");
  }
  korvo::testing::TempDir tmp;
  // Declared after tmp, so the connection is destroyed before the directory that holds its
  // database.
  std::optional<db::Connection> conn;
  int tokens = 0;
};

TEST_F(RegistrationStore, InviteExpiryBoundary) {
  const std::int64_t now = 1'000'000;
  // With now at 1000000, an invite that expires at 1000000 still works and one at 999999 does not.
  // The request sends "edge" for 'EDGE', so case is ignored in codes.
  conn->exec("INSERT INTO invites (code, created_at, expires_at) VALUES ('EDGE', 0, 1000000), ('PAST', 0, 999999)");
  auto ok = register_user(*conn, input("edge", "edge"), now);
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_TRUE(ok->active);
  EXPECT_FALSE(ok->owner);
  auto late = register_user(*conn, input("past", "PAST"), now);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().msg, "Einladung ist abgelaufen");
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM users"), 1);
}

TEST_F(RegistrationStore, RolesByRoad) {
  conn->exec(
      "INSERT INTO invites (code, created_at, role_id) VALUES ('GUEST', 0, 3), ('GONE', 0, 3), ('PLAIN', 0, NULL);"
      "INSERT INTO invites (code, created_at, max_uses, owner_setup) VALUES ('OWNER', 0, 1, 1);");
  auto guest = register_user(*conn, input("g1", "GUEST"));
  ASSERT_TRUE(guest);
  EXPECT_EQ(roles_of(guest->user.id), std::vector<std::string>{"3"});
  auto plain = register_user(*conn, input("p1", "PLAIN"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(roles_of(plain->user.id), std::vector<std::string>{"2"});
  // A deleted role clears the invite's role: the default roles apply.
  conn->exec("PRAGMA foreign_keys=ON; DELETE FROM roles WHERE id=3");
  auto gone = register_user(*conn, input("g2", "GONE"));
  ASSERT_TRUE(gone);
  EXPECT_EQ(roles_of(gone->user.id), std::vector<std::string>{"2"});
  // The owner road without any ADMINISTRATOR role: an owner without roles.
  conn->exec("DELETE FROM roles WHERE id=1");
  auto owner = register_user(*conn, input("boss", "owner", RegistrationMode::Closed));
  ASSERT_TRUE(owner) << owner.error().msg;
  EXPECT_TRUE(owner->owner);
  EXPECT_TRUE(owner->user.is_owner);
  EXPECT_TRUE(roles_of(owner->user.id).empty());
  // The setup invite's row is removed, not just counted as used.
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM invites WHERE code='OWNER'"), 0);
}

TEST_F(RegistrationStore, FailuresLeaveNothingBehind) {
  conn->exec("INSERT INTO invites (code, created_at, max_uses) VALUES ('ONCE', 0, 1)");
  ASSERT_TRUE(register_user(*conn, input("taken", std::nullopt, RegistrationMode::Open)));
  // "TAKEN" collides with "taken" because names are compared without case. The invite itself is
  // valid, so the name alone causes the refusal.
  auto dup = register_user(*conn, input("TAKEN", "ONCE"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::UsernameTaken);
  // The invite's use was rolled back with the rest.
  EXPECT_EQ(query_int(*conn, "SELECT uses FROM invites WHERE code='ONCE'"), 0);
  EXPECT_FALSE(conn->in_transaction());
  // ONCE still has its single use here, so this refusal comes from the closed mode.
  auto closed = register_user(*conn, input("c1", "ONCE", RegistrationMode::Closed));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().msg, "Registrierung ist geschlossen");
  EXPECT_EQ(query_int(*conn, "SELECT uses FROM invites WHERE code='ONCE'"), 0);
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM users"), 1);
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM audit_log"), 1);
}

TEST_F(RegistrationStore, AuditRowFailure) {
  // A refused audit row is only logged; one whose failure takes the transaction down fails the
  // registration, and nothing of it stays behind.
  struct Case {
    std::string raise;
    bool registered;
  };
  for (const Case& c : {Case{"ABORT", true}, Case{"ROLLBACK", false}}) {
    SCOPED_TRACE(c.raise);
    // In SQLite, ABORT undoes just the failing statement and leaves the transaction open, so the
    // registration can still commit. ROLLBACK ends the whole transaction. The trigger outlives a
    // pass, hence the DROP first.
    conn->exec("DROP TRIGGER IF EXISTS refuse_audit; CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
               "BEGIN SELECT RAISE(" + c.raise + ", 'refused'); END");
    const std::string code = "INV-" + c.raise;
    conn->exec("INSERT INTO invites (code, created_at, max_uses) VALUES ('" + code + "', 0, 5)");
    const std::string name = "name-" + c.raise;
    auto r = register_user(*conn, input(name, code));
    EXPECT_EQ(r.has_value(), c.registered);
    if (!r) EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    EXPECT_FALSE(conn->in_transaction());
    const int kept = c.registered ? 1 : 0;
    EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM users WHERE username='" + name + "'"), kept);
    EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM sessions s JOIN users u ON u.id = s.user_id WHERE u.username='" +
                                   name + "'"),
              kept);
    EXPECT_EQ(query_int(*conn, "SELECT uses FROM invites WHERE code='" + code + "'"), kept);
  }
  EXPECT_EQ(query_int(*conn, "SELECT count(*) FROM audit_log"), 0);
}

}  // namespace
}  // namespace korvo::auth
