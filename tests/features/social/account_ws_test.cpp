// Password change, user lookup and account deletion through the real gateway.
#include <filesystem>
#include <fstream>

#include "base/time.hpp"
#include "features/social/social_fixture.hpp"
#include "state/link_codes.hpp"

namespace korvo::social::test {
namespace {

class Account : public SocialGateway {};

// Shows the order of the checks by breaking two rules at once: a short new password sent with a
// wrong old one reports the length, so the length rules run before the old password is compared.
// No refused attempt may leave an audit row.
TEST_F(Account, PasswordRulesComeFirstThenTheOldPassword) {
  const std::int64_t alice = member("alice");
  set_password(alice, "altes-passwort");
  auto c = sign_in(alice);
  // 16 bytes but only 8 characters, so a byte count and a character count would differ here.
  const std::string eight_umlauts = "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4";
  struct Case {
    json payload;
    json reply;
  };
  // The limits are tested on both sides: 7 characters are too few, 257 too many, and 256 gets as
  // far as the old password check. A missing field is reported as a malformed request, not as a
  // validation error.
  const std::vector<Case> cases = {
      {{{"old_password", "falsch"}, {"new_password", "1234567"}},
       err("VALIDATION", "Passwort muss mindestens 8 Zeichen lang sein")},
      {{{"old_password", "altes-passwort"}, {"new_password", std::string(257, 'a')}},
       err("VALIDATION", "Passwort ist zu lang")},
      // Eight two-byte characters pass the length rule: the old password decides.
      {{{"old_password", "falsch"}, {"new_password", eight_umlauts}},
       err("INVALID_CREDENTIALS", "Aktuelles Passwort ist falsch")},
      {{{"old_password", "falsch"}, {"new_password", std::string(256, 'a')}},
       err("INVALID_CREDENTIALS", "Aktuelles Passwort ist falsch")},
      {{{"old_password", "altes-passwort"}}, err("BAD_REQUEST", "Ungültige Anfrage: missing field `new_password`")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.payload.dump());
    EXPECT_EQ(body(call(*c, "user.password", tc.payload)), tc.reply);
  }
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action='user.password'"), 0);
}

TEST_F(Account, PasswordChangeEndsEveryOtherSessionAndItsConnections) {
  const std::int64_t alice = member("alice");
  const std::int64_t bob = member("bob");
  set_password(alice, "altes-passwort");
  // The token is kept so that two sockets can sign in on one session. Both must survive the
  // change, because revocation goes by session and not by connection.
  const std::string current = env_->add_session(alice);
  auto here = sign_in(alice, current);
  auto here_too = sign_in(alice, current);  // a second connection on the same session
  auto elsewhere = sign_in(alice);
  auto elsewhere_too = sign_in(alice);
  auto other_member = sign_in(bob);
  // A code minted from the other device just before the change must not survive it.
  const std::string code = call(*elsewhere, "device.link_create", json::object())["d"]["code"];

  EXPECT_EQ(body(call(*here, "user.password", {{"old_password", "altes-passwort"}, {"new_password", "neues-passwort"}})),
            ok(json::object()));

  // Both sockets of alice's other sign-ins must be closed by the server with code 4001, not merely
  // refused on their next request.
  for (WsClient* c : {elsewhere.get(), elsewhere_too.get()}) expect_closed(*c, 4001, "session revoked");
  // The session that changed the password and everybody else carry on.
  EXPECT_EQ(call(*here_too, "ping", json::object())["ok"], true);
  // bob's connection shows that the revocation is limited to the member who changed the password.
  EXPECT_EQ(call(*other_member, "ping", json::object())["ok"], true);
  // Only the session row behind the current token is left. The other sign-ins lost their rows as
  // well as their sockets.
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(alice)), 1);
  EXPECT_FALSE(devices::take_link_code(*env_->state(), code).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action='user.password' AND target='user:" +
                  std::to_string(alice) + "' AND actor_id=" + std::to_string(alice)),
            1);
  // The hash is text, so it is read with its own statement instead of the counting helper. The
  // query runs inside locked, which passes the connection to the callback.
  auto stored = env_->state()->db->locked([&](db::Connection* c) {
    auto st = c->prepare("SELECT password_hash FROM users WHERE id=?1");
    st.bind(1, alice);
    st.step();
    return st.column_text(0);
  });
  // Both directions matter: the new password must verify, and the old one must have stopped doing
  // so.
  EXPECT_TRUE(auth::verify_password("neues-passwort", stored));
  EXPECT_FALSE(auth::verify_password("altes-passwort", stored));
}

TEST_F(Account, UserLookupTable) {
  const std::int64_t alice = member("alice");
  const std::int64_t bob = member("bob", "pending");
  const std::int64_t gone = member("gone");
  // The row is put into its deleted form directly, so this test covers the lookup without
  // depending on the delete operation.
  env_->exec("UPDATE users SET username='geloescht-" + std::to_string(gone) + "', status='deleted' WHERE id=" +
             std::to_string(gone));
  auto c = sign_in(alice);
  // Keeps order and duplicates, so the comparison below checks both.
  auto ids_of = [](const json& reply) {
    std::vector<std::int64_t> out;
    for (const json& m : reply["d"]) out.push_back(m["id"]);
    return out;
  };
  // Results follow the order of the request. The unknown 999999 is skipped without an error, bob
  // is returned twice because he was asked for twice, and his pending status does not hide him.
  EXPECT_EQ(ids_of(call(*c, "user.get", {{"ids", {bob, 999999, alice, bob}}})), (std::vector<std::int64_t>{bob, alice, bob}));
  EXPECT_EQ(body(call(*c, "user.get", {{"ids", json::array()}})), ok(json::array()));
  // Duplicates count towards the limit: 150 copies of one id give 100 records.
  EXPECT_EQ(call(*c, "user.get", {{"ids", std::vector<std::int64_t>(150, alice)}})["d"].size(), 100u);
  // The limit applies to the ids requested, not to the records found. 100 unknown ids use it up,
  // so the valid one behind them yields nothing.
  std::vector<std::int64_t> first_unknown(100, 999999);
  first_unknown.push_back(alice);  // the 101st id is never looked at
  EXPECT_EQ(body(call(*c, "user.get", {{"ids", first_unknown}})), ok(json::array()));
  const json deleted = call(*c, "user.get", {{"ids", {gone}}})["d"][0];
  EXPECT_EQ(deleted["status"], "deleted");
  EXPECT_EQ(deleted["username"], "geloescht-" + std::to_string(gone));
  // presence_pref is a member's own setting and must not appear in a record that somebody else
  // looks up.
  EXPECT_FALSE(deleted.contains("presence_pref"));
  // One id of the wrong type refuses the whole request; it is not skipped the way an unknown id
  // is.
  EXPECT_EQ(call(*c, "user.get", {{"ids", {alice, "2"}}})["err"]["code"], "BAD_REQUEST");
}

// Adds a helper that creates the message row, the attachment row and the file on disk directly, so
// the three agree without an upload. Callers choose the message id and the attachment id, which
// must not be in use yet.
class Deletion : public SocialGateway {
 protected:
  // A message of the user with one stored attachment file; returns the file's path.
  std::filesystem::path message_with_file(std::int64_t user, std::int64_t message_id, const std::string& att) {
    // Takes the text channel with the lowest id, so at least one must exist in the test database.
    const std::int64_t general = env_->query_int("SELECT id FROM channels WHERE kind='text' ORDER BY id LIMIT 1");
    env_->exec("INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (" +
               std::to_string(message_id) + ", " + std::to_string(general) + ", " + std::to_string(user) +
               ", 'mit Anhang', 5);"
               "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, created_at) "
               "VALUES ('" + att + "', " + std::to_string(message_id) + ", " + std::to_string(general) + ", " +
               std::to_string(user) + ", 'a.txt', 3, 'text/plain', 5)");
    const auto path = env_->state()->data_dir / "uploads" / att;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the path is returned. Its three bytes match the size given in the attachment row.
    std::ofstream(path) << "abc";
    return path;
  }
};

TEST_F(Deletion, EndToEndWithMessagesAndFiles) {
  const std::int64_t alice = member("alice");
  const std::int64_t bob = member("bob");
  set_password(bob, "bobs-passwort");
  const std::string att(32, 'b');
  const auto file = message_with_file(bob, 900, att);
  const auto avatar = env_->state()->data_dir / "uploads" / "avatars" / "bob-avatar";
  std::filesystem::create_directories(avatar.parent_path());
  std::ofstream(avatar) << "png";
  // These columns get values of their own so that the final query can tell a cleared column from
  // one that was never set: status_text must end up empty, while bio must stay. The friendship is
  // stored as two rows, one for each direction, and both have to go.
  env_->exec("UPDATE users SET avatar='bob-avatar', status_text='hier', bio='bleibt' WHERE id=" + std::to_string(bob) +
             ";INSERT INTO relationships (user_id, target_id, kind) VALUES (" + std::to_string(alice) + ", " +
             std::to_string(bob) + ", 'friend'), (" + std::to_string(bob) + ", " + std::to_string(alice) + ", 'friend')");
  auto a = sign_in(alice);
  auto b1 = sign_in(bob);
  auto b2 = sign_in(bob);
  (void)drain(*a), (void)drain(*b1), (void)drain(*b2);

  // Sent by hand and read message by message, because the order of notice, reply and close on this
  // socket is part of what is tested.
  const std::uint64_t id = ++next_id_;
  b1->send(json({{"id", id}, {"op", "user.delete_account"}, {"d", {{"password", "bobs-passwort"}, {"delete_messages", true}}}})
               .dump());
  const json removed = {{"ev", "member.removed"}, {"d", {{"user_id", bob}}}};
  // On the requesting connection: the notice, the reply, then the close.
  EXPECT_EQ(b1->next_json(), removed);
  EXPECT_EQ(b1->next_json(), json({{"d", json::object()}, {"ok", true}, {"re", id}}));
  // b1's notice was already read above, so only b2 still has one waiting ahead of its close. Both
  // sockets must close with 4003, including the one that sent the request.
  for (WsClient* c : {b1.get(), b2.get()}) {
    if (c == b2.get()) EXPECT_EQ(c->next_json(), removed);
    const korvo::test::WsEvent e = c->next();
    EXPECT_EQ(e.kind, korvo::test::WsEvent::Kind::Closed) << korvo::test::describe(e);
    EXPECT_EQ(e.code, 4003);
    EXPECT_EQ(e.reason, "account deleted");
  }
  // alice was bob's friend, yet she learns of the deletion through member.removed alone, without a
  // separate relationship.update.
  const auto seen = drain(*a);
  EXPECT_NE(std::find(seen.begin(), seen.end(), removed), seen.end());
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const json& j) { return j.value("ev", "") == "relationship.update"; }));

  const std::string b = std::to_string(bob);
  // The user row is kept and made anonymous instead of being removed. The conditions sit in one
  // query, so the count is 1 only if every listed column has the expected value.
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE id=" + b + " AND username='geloescht-" + b +
                  "' AND display_name='Gelöschter Benutzer' AND password_hash='' AND status='deleted' AND avatar IS NULL "
                  "AND status_text='' AND is_owner=0 AND bio='bleibt'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE author_id=" + b), 0);
  // Counts the whole table, which works because this test inserted the only attachment. The same
  // holds for relationships below.
  EXPECT_EQ(count("SELECT count(*) FROM attachments"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE user_id=" + b), 0);
  EXPECT_EQ(count("SELECT count(*) FROM relationships"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action='user.delete' AND detail='with messages' AND target='user:" +
                  b + "'"),
            1);
  // Deleting the rows is not enough: the attachment file and the avatar must be gone from disk
  // too.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(avatar));
  // The former member can no longer be found by the social operations.
  EXPECT_EQ(body(call(*a, "dm.open", {{"user_id", bob}})), err("NOT_FOUND", "Benutzer nicht gefunden"));
}

// Runs refused deletions first and checks that nothing was touched, then lets carol's deletion
// succeed on the same connection. The order matters, since the later part needs her account,
// session and file intact.
TEST_F(Deletion, RefusalsChangeNothing) {
  const std::int64_t owner = member("owner", "active", true);
  const std::int64_t carol = member("carol");
  set_password(owner, "inhaber-passwort");
  set_password(carol, "carols-passwort");
  const auto file = message_with_file(carol, 901, std::string(32, 'c'));
  auto o = sign_in(owner);
  auto c = sign_in(carol);
  struct Case {
    WsClient* who;
    json payload;
    json reply;
  };
  // The third row asks for delete_messages with a wrong password, so a server that removed
  // messages before checking it would lose the file tested below. In the fourth, an explicit null
  // is not the same as leaving the field out and is refused, even with the right password.
  const std::vector<Case> cases = {
      // The sole owner is refused before the password is looked at.
      {o.get(), {{"password", "falsch"}}, err("CONFLICT", "Der einzige Serverinhaber kann sein Konto nicht löschen")},
      {o.get(), {{"password", "inhaber-passwort"}}, err("CONFLICT", "Der einzige Serverinhaber kann sein Konto nicht löschen")},
      {c.get(), {{"password", "falsch"}, {"delete_messages", true}}, err("INVALID_CREDENTIALS", "Passwort ist falsch")},
      {c.get(), {{"password", "carols-passwort"}, {"delete_messages", nullptr}},
       err("BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected a boolean")},
      {c.get(), json::object(), err("BAD_REQUEST", "Ungültige Anfrage: missing field `password`")},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.payload.dump());
    EXPECT_EQ(body(call(*tc.who, "user.delete_account", tc.payload)), tc.reply);
  }
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE status='deleted'"), 0);
  EXPECT_TRUE(std::filesystem::exists(file));
  // The ping shows that the refusals closed neither the session nor the socket.
  EXPECT_EQ(call(*c, "ping", json::object())["ok"], true);

  // Without delete_messages the messages and their files stay.
  EXPECT_EQ(body(call(*c, "user.delete_account", {{"password", "carols-passwort"}})), ok(json::object()));
  // The message still carries carol's id as its author, which works because her user row stays in
  // place after the deletion.
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id=901 AND author_id=" + std::to_string(carol)), 1);
  EXPECT_TRUE(std::filesystem::exists(file));
  // An empty detail marks a deletion that kept the messages; the other variant writes "with
  // messages".
  EXPECT_EQ(count("SELECT count(*) FROM audit_log WHERE action='user.delete' AND detail=''"), 1);
}

// Checking for another owner and removing the account have to happen as one step. If both requests
// could check before either wrote, each would see the other owner and the server would end up with
// none.
TEST_F(Deletion, TwoOwnersLeavingAtOnceLeaveOneOwner) {
  const std::int64_t first = member("first", "active", true);
  const std::int64_t second = member("second", "active", true);
  set_password(first, "erstes-passwort");
  set_password(second, "zweites-passwort");
  auto f = sign_in(first);
  auto s = sign_in(second);
  // Both requests go out before either reply is read, so the server may work on them at the same
  // time.
  f->send(json({{"id", 1}, {"op", "user.delete_account"}, {"d", {{"password", "erstes-passwort"}}}}).dump());
  s->send(json({{"id", 2}, {"op", "user.delete_account"}, {"d", {{"password", "zweites-passwort"}}}}).dump());
  const json rf = f->reply(1);
  const json rs = s->reply(2);
  // Either request may win, so the test only requires that exactly one succeeds and then picks out
  // the refused reply.
  EXPECT_NE(rf["ok"], rs["ok"]) << rf.dump() << rs.dump();
  const json& refused = rf["ok"] == true ? rs : rf;
  EXPECT_EQ(body(refused), err("CONFLICT", "Der einzige Serverinhaber kann sein Konto nicht löschen"));
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE is_owner=1 AND status='active'"), 1);
}

}  // namespace
}  // namespace korvo::social::test
