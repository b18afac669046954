// Moderation end to end: who may act on whom, and what a ban, kick, timeout, approval,
// rejection or unban does to the target's connections and to everybody else's view.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include "base/time.hpp"
#include "features/admin/admin_ws_fixture.hpp"
#include "features/admin/moderation.hpp"

namespace korvo::admin::test {
namespace {

// Drives the moderation operations over real WebSocket connections, with this fixture supplying
// the signed-in accounts. A test sends an operation through request or request_raw, checks the
// reply, then looks for the effects in up to four places: events on open connections, close
// frames, database rows and audit entries. Accounts that need no connection are written straight
// to the database with add or add_user. The timeout expiry test is the exception: it runs the
// server's task directly instead of sending an operation.
class AdminModeration : public AdminOverWebSocket {
 protected:
  // Reads frames until the connection closes; returns the close event.
  static WsEvent until_closed(Member& m) {
    // Text frames still queued ahead of the close are thrown away, so callers need not know which
    // events the target got first. The first event of another kind ends the loop even if it is not
    // a close, which is why the ban test checks the kind as well.
    for (;;) {
      WsEvent e = m.ws->next();
      if (e.kind != WsEvent::Kind::Text) return e;
    }
  }
};

// One table for every moderating operation: the actor's standing against the target's.
TEST_F(AdminModeration, RankMatrix) {
  Member owner = sign_in("chefin", {}, true);
  Member admin = sign_in("admin", {admin_role_});
  Member mod = sign_in("mod", {mod_role_});
  Member member = sign_in("mitglied");
  // The refusal text depends on the operation: the first is for ban, the second for kick, timeout,
  // approve, unban and reject, the third for set_roles. The fourth means the actor lacks the
  // permission altogether, whatever the target's rank.
  const std::string sperren = "PERMISSION_DENIED: Du kannst nur Benutzer unterhalb deiner Rolle sperren";
  const std::string moderieren = "PERMISSION_DENIED: Du kannst nur Benutzer unterhalb deiner Rolle moderieren";
  const std::string verwalten = "PERMISSION_DENIED: Du kannst nur Benutzer unterhalb deiner Rolle verwalten";
  const std::string keine = "PERMISSION_DENIED: Keine Berechtigung";
  // kSelf creates no account and aims the operation at the actor. The enum is unscoped so that it
  // prints as a number in the failure messages.
  enum Target { kOwner, kAdmin, kMod, kMember, kSelf };
  struct Row {
    const char* op;
    Member* actor;
    Target target;
    std::string want;  // "" = allowed
  };
  // Equal rank is refused, and acting on oneself counts as equal. The exception is an owner, who
  // may set the roles of another owner. A plain member acting on a plain member fails on both
  // permission and rank; expecting the permission text pins down that this check answers first.
  const Row rows[] = {
      {"member.ban", &owner, kAdmin, ""},
      {"member.ban", &owner, kOwner, sperren},
      {"member.ban", &owner, kSelf, sperren},
      {"member.ban", &admin, kOwner, sperren},
      {"member.ban", &admin, kAdmin, sperren},
      {"member.ban", &admin, kMod, ""},
      {"member.ban", &mod, kAdmin, sperren},
      {"member.ban", &mod, kMod, sperren},
      {"member.ban", &mod, kMember, ""},
      {"member.ban", &member, kMember, keine},
      {"member.kick", &owner, kMod, ""},
      {"member.kick", &owner, kOwner, moderieren},
      {"member.kick", &owner, kSelf, moderieren},
      {"member.kick", &admin, kAdmin, moderieren},
      {"member.kick", &mod, kMember, ""},
      {"member.kick", &mod, kMod, moderieren},
      {"member.kick", &mod, kSelf, moderieren},
      {"member.kick", &member, kMember, keine},
      {"member.timeout", &owner, kAdmin, ""},
      {"member.timeout", &owner, kOwner, moderieren},
      {"member.timeout", &admin, kOwner, moderieren},
      {"member.timeout", &mod, kMember, ""},
      {"member.timeout", &mod, kAdmin, moderieren},
      {"member.timeout", &mod, kSelf, moderieren},
      {"member.timeout", &member, kMember, keine},
      {"member.set_roles", &owner, kOwner, ""},
      {"member.set_roles", &owner, kAdmin, ""},
      {"member.set_roles", &admin, kAdmin, verwalten},
      {"member.set_roles", &admin, kSelf, verwalten},
      {"member.set_roles", &admin, kMod, ""},
      {"member.set_roles", &mod, kMember, keine},
      // Accounts outside the snapshot are ranked by the roles they still have stored.
      {"member.approve", &mod, kAdmin, moderieren},
      {"member.approve", &mod, kMember, ""},
      {"member.approve", &owner, kAdmin, ""},
      {"member.approve", &member, kMember, keine},
      {"member.unban", &mod, kAdmin, moderieren},
      {"member.unban", &mod, kMod, moderieren},
      {"member.unban", &admin, kMod, ""},
      {"member.unban", &member, kMember, keine},
      {"member.reject", &mod, kAdmin, moderieren},
      {"member.reject", &mod, kMember, ""},
  };
  // Counts rows from 1, self rows included, so the account ziel7 belongs to the seventh row. Names
  // must differ because the accounts of earlier rows stay in the database.
  int n = 0;
  for (const Row& r : rows) {
    const std::string op = r.op;
    // The target must start in the state the operation works on, or the reply would be NOT_FOUND
    // instead of a verdict on rank: approving or unbanning an active account gives exactly that.
    const std::string status = op == "member.approve" || op == "member.reject" ? "pending"
                               : op == "member.unban"                          ? "banned"
                                                                               : "active";
    // This default stands for kSelf; the other cases replace it with a fresh account. All self
    // rows expect a refusal, so no actor loses its roles or connection before a later row needs
    // it.
    std::int64_t target = r.actor->id;
    const std::string name = "ziel" + std::to_string(++n);
    switch (r.target) {
      case kOwner:
        target = add(name, {}, true, status);
        break;
      case kAdmin:
        target = add(name, {admin_role_}, false, status);
        break;
      case kMod:
        target = add(name, {mod_role_}, false, status);
        break;
      case kMember:
        target = add(name, {}, false, status);
        break;
      case kSelf:
        break;
    }
    json d = {{"user_id", target}};
    // Zero minutes is a valid request that clears a timeout, so it passes the range check and
    // leaves only permission and rank to decide.
    if (op == "member.timeout") d["minutes"] = 0;
    if (op == "member.set_roles") d["role_ids"] = json::array();
    const json reply = request(*r.actor, op, d);
    if (r.want.empty()) {
      EXPECT_EQ(reply.value("ok", false), true)
          << op << " by " << r.actor->name << " on " << r.target << ": " << reply.dump();
    } else {
      EXPECT_EQ(err(reply), r.want) << op << " by " << r.actor->name << " on " << r.target;
    }
  }
}

TEST_F(AdminModeration, BanClosesTheTargetsConnectionsAndTellsEverybody) {
  Member mod = sign_in("mod", {mod_role_});
  Member other = sign_in("andere");
  Member target = sign_in("ziel");
  // Built by hand instead of with sign_in, so that it shares the target's account and token. It
  // has no socket until connect gives it one.
  Member second{target.id, target.name, target.token, nullptr};
  connect(second);

  // 300 characters is over the limit for a reason, yet the ban itself must still succeed.
  const json reply = request(mod, "member.ban", {{"user_id", target.id}, {"reason", std::string(300, 'x')}});
  EXPECT_EQ(ok(reply), json::object());
  for (Member* m : {&target, &second}) {
    const WsEvent closed = until_closed(*m);
    EXPECT_EQ(closed.kind, WsEvent::Kind::Closed) << korvo::test::describe(closed);
    // Ban and kick close with the same code, 4003, so a client can tell them apart only by the
    // reason text.
    EXPECT_EQ(closed.code, 4003);
    EXPECT_EQ(closed.reason, "banned");
  }
  // The outer parentheses keep the braces' comma from splitting the macro argument. Comparing the
  // whole object also proves that the event carries nothing but the id.
  EXPECT_EQ(other.ws->event("member.removed")["d"], (json{{"user_id", target.id}}));
  EXPECT_EQ(mod.ws->event("member.removed")["d"], (json{{"user_id", target.id}}));
  // The comparison is done in SQL and yields 1 or 0, so a text column can be checked through
  // query_int.
  EXPECT_EQ(env_->query_int("SELECT status='banned' FROM users WHERE id=" + std::to_string(target.id)), 1);
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(target.id)), 0);
  // The over-long reason is dropped, the blank stays.
  EXPECT_TRUE(has_audit("member.ban", "user:" + std::to_string(target.id) + " ziel ")) << audit_of("member.ban");
  // The old token no longer signs in.
  WsClient again(server_->port(), true);
  EXPECT_EQ(again.auth(target.token)["ok"], false);

  // Already banned (rank 0 now): not found; banned accounts are listed.
  EXPECT_EQ(err(request(mod, "member.ban", {{"user_id", target.id}})), "NOT_FOUND: Benutzer nicht gefunden");
  const json banned = ok(request(mod, "member.list_status", {{"status", "banned"}}));
  ASSERT_EQ(banned.size(), 1u);
  EXPECT_EQ(banned[0]["username"], "ziel");
}

TEST_F(AdminModeration, KickSendsTheAccountBackToTheQueue) {
  Member mod = sign_in("mod", {mod_role_});
  Member target = sign_in("ziel");
  EXPECT_EQ(ok(request(mod, "member.kick", {{"user_id", target.id}, {"reason", "spam"}})), json::object());
  const WsEvent closed = until_closed(target);
  EXPECT_EQ(closed.code, 4003);
  EXPECT_EQ(closed.reason, "kicked");
  EXPECT_TRUE(has_audit("member.kick", "user:" + std::to_string(target.id) + " ziel spam")) << audit_of("member.kick");
  const json pending = ok(request(mod, "member.list_status", {{"status", "pending"}}));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], target.id);
  EXPECT_TRUE(pending[0].contains("presence_pref"));
}

TEST_F(AdminModeration, ListStatusRefusals) {
  Member mod = sign_in("mod", {mod_role_});
  Member member = sign_in("mitglied");
  // The match is exact: wrong case and a trailing blank are refused, and so is "active", although
  // it is a real account status.
  for (const char* status : {"Pending", "active", "banned "}) {
    EXPECT_EQ(err(request(mod, "member.list_status", {{"status", status}})),
              "VALIDATION: Status muss 'pending' oder 'banned' sein");
    // The status is just as invalid here, but the permission refusal wins, so a plain member
    // learns nothing about valid values.
    EXPECT_EQ(err(request(member, "member.list_status", {{"status", status}})),
              "PERMISSION_DENIED: Keine Berechtigung");
  }
  EXPECT_EQ(ok(request(mod, "member.list_status", {{"status", "pending"}})), json::array());
}

TEST_F(AdminModeration, TimeoutRangeEventsAndAudit) {
  Member mod = sign_in("mod", {mod_role_});
  Member other = sign_in("andere");
  Member target = sign_in("ziel");
  const std::int64_t before = now_ms();
  const json d = ok(request(mod, "member.timeout", {{"user_id", target.id}, {"minutes", 40320}, {"reason", "ruhe"}}));
  const std::int64_t until = d["timeout_until"];
  // The server reads its own clock somewhere between the two now_ms() calls, so the end can only
  // be bracketed. 40320 minutes is 28 days, the longest allowed; in milliseconds that is
  // 2,419,200,000, too large for a 32-bit int, hence the LL.
  EXPECT_GE(until, before + 40320LL * 60000);
  EXPECT_LE(until, now_ms() + 40320LL * 60000);
  EXPECT_TRUE(has_audit("member.timeout", "user:" + std::to_string(target.id) + " 40320 min ruhe"))
      << audit_of("member.timeout");
  // The target's own view shows the lost bits; everybody hears the new record.
  const json sync = target.ws->event("guild.sync");
  // 0x2 is the bit for sending messages.
  EXPECT_EQ(sync["d"]["channels"][0]["perms"].get<std::int64_t>() & 0x2, 0);
  EXPECT_EQ(other.ws->event("member.updated")["d"]["timeout_until"], until);

  // One minute over the limit and one below zero; both get the same text.
  for (int bad : {40321, -1}) {
    EXPECT_EQ(err(request(mod, "member.timeout", {{"user_id", target.id}, {"minutes", bad}})),
              "VALIDATION: Auszeit: höchstens 28 Tage");
  }
  // A request may also be an array holding the fields in order. One element lacks the minutes and
  // is refused; the two elements sent next are enough, since the reason may be left out.
  EXPECT_EQ(err(request_raw(mod, "member.timeout", "[" + std::to_string(target.id) + "]")),
            "BAD_REQUEST: Ungültige Anfrage: invalid length 1, expected struct TimeoutReq with 3 elements");
  const json cleared = ok(request_raw(mod, "member.timeout", "[" + std::to_string(target.id) + ",0]"));
  EXPECT_TRUE(cleared["timeout_until"].is_null());
  EXPECT_TRUE(has_audit("member.timeout", "user:" + std::to_string(target.id) + " 0 min "))
      << audit_of("member.timeout");
}

TEST_F(AdminModeration, ExpiryAnnouncesTheEndOnlyForActiveMembersWithoutALaterTimeout) {
  Member watcher = sign_in("beobachter");
  const std::int64_t target = add("ziel", {});
  // Runs the task on the server's own io context and blocks until it has finished, so its database
  // reads are over before the next exec changes the row. get() also rethrows anything the task
  // threw.
  auto run_expiry = [&](std::int64_t until) {
    boost::asio::co_spawn(env_->runtime().io(), timeout_expiry_task(env_->state(), until, target),
                          boost::asio::use_future)
        .get();
  };
  const std::string set_until = "UPDATE users SET timeout_until=";
  const std::string where = " WHERE id=" + std::to_string(target);

  // Ended: the sync and the member's record (showing the past end) go out.
  env_->exec(set_until + std::to_string(now_ms() - 1000) + where);
  run_expiry(now_ms() - 1000);
  watcher.ws->event("guild.sync");
  const json updated = watcher.ws->event("member.updated");
  EXPECT_EQ(updated["d"]["id"], target);

  // A later timeout still runs: nothing is sent.
  env_->exec(set_until + std::to_string(now_ms() + 600000) + where);
  // The task is told of an end one second ago while the row holds one ten minutes ahead, as when a
  // timeout was extended after the task was started.
  run_expiry(now_ms() - 1000);
  // Banned meanwhile: the sync goes out, the record does not.
  env_->exec(set_until + "NULL, status='banned'" + where);
  run_expiry(now_ms() - 1000);
  watcher.ws->event("guild.sync");
  // A ping answered next proves nothing else was queued before it.
  watcher.ws->send(R"({"id":7,"op":"ping"})");
  // Had the second run wrongly sent a sync, the wait above would have taken that one, and the
  // third run's sync would turn up here and fail the test.
  for (;;) {
    const json f = watcher.ws->next_json();
    if (f.contains("re")) break;
    EXPECT_NE(f.value("ev", ""), "member.updated") << f.dump();
    EXPECT_NE(f.value("ev", ""), "guild.sync") << f.dump();
  }
}

TEST_F(AdminModeration, ApproveGivesDefaultRolesAndTellsEverybody) {
  Member mod = sign_in("mod", {mod_role_});
  const std::int64_t pending = env_->add_user("neu", {.status = "pending"});
  // The reason may be missing but not null. The refused request must leave the account pending, or
  // the next approval would not find it.
  EXPECT_EQ(err(request_raw(mod, "member.approve", R"({"user_id":)" + std::to_string(pending) + R"(,"reason":null})")),
            "BAD_REQUEST: Ungültige Anfrage: invalid type: null, expected a string");
  EXPECT_EQ(ok(request_raw(mod, "member.approve", "[" + std::to_string(pending) + ",\"egal\"]")), json::object());
  const json updated = mod.ws->event("member.updated");
  EXPECT_EQ(updated["d"]["id"], pending);
  EXPECT_EQ(updated["d"]["roles"], json::array({member_role_}));
  EXPECT_TRUE(has_audit("member.approve", "user:" + std::to_string(pending) + " neu")) << audit_of("member.approve");
  // The account is active now, so it is neither pending for a second approval nor banned for an
  // unban.
  EXPECT_EQ(err(request(mod, "member.approve", {{"user_id", pending}})), "NOT_FOUND: Benutzer nicht gefunden");
  EXPECT_EQ(err(request(mod, "member.unban", {{"user_id", pending}})), "NOT_FOUND: Benutzer nicht gefunden");
}

TEST_F(AdminModeration, RejectErasesTheAccountWithItsFiles) {
  Member mod = sign_in("mod", {mod_role_});
  const std::int64_t pending = env_->add_user("abgelehnt", {.status = "pending"});
  const std::int64_t ch = env_->query_int("SELECT min(id) FROM channels WHERE kind='text'");
  const std::string file_id(32, 'b');
  // An ofstream does not create missing directories, so without this the files would silently not
  // exist and the checks for their removal would prove nothing.
  std::filesystem::create_directories(state().data_dir / "uploads" / "avatars");
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the request runs.
  std::ofstream(state().data_dir / "uploads" / file_id) << "x";
  std::ofstream(state().data_dir / "uploads" / "avatars" / "bild1") << "x";
  env_->exec("UPDATE users SET avatar='bild1' WHERE id=" + std::to_string(pending));
  env_->exec("INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (901, " +
             std::to_string(ch) + ", " + std::to_string(pending) + ", 'hi', 1)");
  env_->exec(
      "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, mime, size, created_at) "
      "VALUES ('" +
      file_id + "', 901, " + std::to_string(ch) + ", " + std::to_string(pending) + ", 'a', 'b', 1, 1)");
  EXPECT_EQ(ok(request(mod, "member.reject", {{"user_id", pending}})), json::object());
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM messages WHERE id=901"), 0);
  // The user row itself stays, with status deleted and a name built from the id: account 5 becomes
  // geloescht-5. Its messages are really gone.
  EXPECT_EQ(env_->query_int("SELECT username='geloescht-" + std::to_string(pending) +
                            "' AND status='deleted' FROM users WHERE id=" + std::to_string(pending)),
            1);
  EXPECT_FALSE(std::filesystem::exists(state().data_dir / "uploads" / file_id));
  EXPECT_FALSE(std::filesystem::exists(state().data_dir / "uploads" / "avatars" / "bild1"));
  // The audit entry keeps the former name, which the user row no longer holds.
  EXPECT_TRUE(has_audit("member.reject", "user:" + std::to_string(pending) + " abgelehnt"))
      << audit_of("member.reject");
  EXPECT_EQ(err(request(mod, "member.reject", {{"user_id", pending}})), "NOT_FOUND: Benutzer nicht gefunden");
}

TEST_F(AdminModeration, UnbanRestoresTheStoredRoles) {
  Member owner = sign_in("chefin", {}, true);
  // Stored as banned from the start, with its role, and never connected, so the roles announced
  // after the unban have to come from the database.
  const std::int64_t banned = add("gesperrt", {mod_role_}, false, "banned");
  EXPECT_EQ(ok(request(owner, "member.unban", {{"user_id", banned}})), json::object());
  const json updated = owner.ws->event("member.updated");
  EXPECT_EQ(updated["d"]["id"], banned);
  EXPECT_EQ(updated["d"]["status"], "active");
  EXPECT_EQ(updated["d"]["roles"].size(), 2u);
  EXPECT_TRUE(has_audit("member.unban", "user:" + std::to_string(banned) + " gesperrt")) << audit_of("member.unban");
}

}  // namespace
}  // namespace korvo::admin::test
