// Administration when the change is stored but the permission snapshot cannot be reloaded
// after it: the table the reload reads last (and the operations below never touch) is
// renamed away around the operation. The change stands and is answered as done, nothing
// built from the stale snapshot goes out, and the next reload that works carries it.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/time.hpp"
#include "features/admin/admin_ws_fixture.hpp"
#include "features/admin/moderation.hpp"
#include "model/permissions.hpp"

namespace korvo::admin::test {
namespace {

class AdminReloadFailure : public AdminOverWebSocket {
 protected:
  void break_reload() { env_->exec("ALTER TABLE dm_members RENAME TO dm_members_away"); }
  void mend_reload() { env_->exec("ALTER TABLE dm_members_away RENAME TO dm_members"); }
  // The operation's reply, with every reload failing while it runs.
  json request_without_reload(Member& m, const std::string& op, const json& d) {
    break_reload();
    json reply = request(m, op, d);
    mend_reload();
    return reply;
  }

  // The guild and member events the connection received before the answer to a ping sent
  // now; the answer comes after everything queued for the connection before it.
  std::vector<std::string> events_before_ping(Member& m) {
    const auto id = ++next_id_;
    m.ws->send(json{{"id", id}, {"op", "ping"}}.dump());
    std::vector<std::string> seen;
    for (;;) {
      const json f = m.ws->next_json();
      if (f.contains("re") && f["re"] == id) return seen;
      const std::string ev = f.value("ev", "");
      if (ev == "guild.sync" || ev == "member.updated" || ev == "member.removed") seen.push_back(ev);
    }
  }

  static bool has_id(const json& list, std::int64_t id) {
    for (const json& x : list) {
      if (x["id"] == id) return true;
    }
    return false;
  }
  static std::string name_of(const json& list, std::int64_t id) {
    for (const json& x : list) {
      if (x["id"] == id) return x["name"];
    }
    return "none";
  }
};

TEST_F(AdminReloadFailure, StructuralChangesStandUnsyncedAndTheNextResyncCarriesThem) {
  Member owner = sign_in("chefin", {}, true);
  Member member = sign_in("mitglied");
  const std::int64_t text = env_->query_int("SELECT min(id) FROM channels WHERE kind='text'");
  env_->exec("INSERT INTO categories (id, name, position) VALUES (60, 'alt', 1), (61, 'weg', 2)");
  env_->exec("INSERT INTO channels (id, kind, name, created_at) VALUES (70, 'text', 'weg', 1)");
  const std::int64_t renamed_role = make_role("Alt", 0x1, 3);
  const std::int64_t gone_role = make_role("Weg", 0x1, 4);
  env_->reload_snapshot();

  struct Case {
    std::string op;
    json d;
    std::string stored;  // SQL that reads 1 once the change is in the database
    std::string audit;   // the audit action written for it; empty when none is
  } cases[] = {
      {"channel.create", {{"kind", "text"}, {"name", "ohne-sync"}},
       "SELECT count(*) FROM channels WHERE name='ohne-sync'", "channel.create"},
      {"channel.update", {{"channel_id", text}, {"name", "umbenannt"}},
       "SELECT name='umbenannt' FROM channels WHERE id=" + std::to_string(text), "channel.update"},
      {"channel.delete", {{"channel_id", 70}}, "SELECT count(*)=0 FROM channels WHERE id=70", "channel.delete"},
      {"channel.set_override",
       {{"channel_id", text}, {"role_id", member_role_}, {"allow", 0}, {"deny", perm::SEND_MESSAGES}},
       "SELECT deny=2 FROM channel_overrides WHERE channel_id=" + std::to_string(text) +
           " AND role_id=" + std::to_string(member_role_),
       "channel.override"},
      {"category.create", {{"name", "Kat-ohne-sync"}}, "SELECT count(*) FROM categories WHERE name='Kat-ohne-sync'",
       "category.create"},
      {"category.update", {{"category_id", 60}, {"name", "neu"}}, "SELECT name='neu' FROM categories WHERE id=60", ""},
      {"category.delete", {{"category_id", 61}}, "SELECT count(*)=0 FROM categories WHERE id=61", "category.delete"},
      {"role.create", {{"name", "Rolle-ohne-sync"}}, "SELECT count(*) FROM roles WHERE name='Rolle-ohne-sync'",
       "role.create"},
      {"role.update", {{"role_id", renamed_role}, {"name", "Neu"}},
       "SELECT name='Neu' FROM roles WHERE id=" + std::to_string(renamed_role), "role.update"},
      {"role.delete", {{"role_id", gone_role}}, "SELECT count(*)=0 FROM roles WHERE id=" + std::to_string(gone_role),
       "role.delete"},
  };
  std::int64_t created_channel = 0, created_category = 0, created_role = 0;
  for (const Case& c : cases) {
    const json reply = request_without_reload(owner, c.op, c.d);
    // Answered as done, since it is: a retry would only repeat it.
    EXPECT_EQ(reply.value("ok", false), true) << c.op << ": " << reply.dump();
    EXPECT_EQ(env_->query_int(c.stored), 1) << c.op;
    if (!c.audit.empty()) {
      EXPECT_TRUE(korvo::test::wait_until([&] { return count_audit(c.audit) == 1; })) << c.op;
    }
    // Nobody got a sync of a snapshot that lacks the change.
    EXPECT_EQ(events_before_ping(owner), std::vector<std::string>{}) << c.op;
    EXPECT_EQ(events_before_ping(member), std::vector<std::string>{}) << c.op;
    const json d = reply.value("d", json());
    if (c.op == "channel.create") created_channel = d.value("id", 0);
    if (c.op == "category.create") created_category = d.value("id", 0);
    if (c.op == "role.create") created_role = d.value("id", 0);
  }

  // The server goes on: the next change's resync carries every change before it.
  const std::int64_t next = ok(request(owner, "category.create", {{"name", "danach"}}))["id"];
  const json seen = owner.ws->event("guild.sync")["d"];
  EXPECT_TRUE(has_id(seen["categories"], next));
  EXPECT_TRUE(has_id(seen["channels"], created_channel));
  EXPECT_EQ(name_of(seen["channels"], text), "umbenannt");
  EXPECT_FALSE(has_id(seen["channels"], 70));
  EXPECT_TRUE(has_id(seen["categories"], created_category));
  EXPECT_EQ(name_of(seen["categories"], 60), "neu");
  EXPECT_FALSE(has_id(seen["categories"], 61));
  EXPECT_TRUE(has_id(seen["roles"], created_role));
  EXPECT_EQ(name_of(seen["roles"], renamed_role), "Neu");
  EXPECT_FALSE(has_id(seen["roles"], gone_role));
  // The member's own view holds the override: no sending in the renamed channel.
  const json theirs = member.ws->event("guild.sync")["d"];
  for (const json& ch : theirs["channels"]) {
    if (ch["id"] == text) EXPECT_EQ(ch["perms"].get<std::int64_t>() & perm::SEND_MESSAGES, 0) << ch.dump();
  }
  EXPECT_TRUE(has_id(theirs["channels"], text));
}

TEST_F(AdminReloadFailure, MemberChangesAnnounceNothingTheStaleSnapshotWouldContradict) {
  Member owner = sign_in("chefin", {}, true);
  Member watcher = sign_in("beobachter");
  const std::int64_t promoted = add("befoerdert", {});
  const std::int64_t silenced = add("still", {});
  const std::int64_t pending = env_->add_user("wartend", {.status = "pending"});
  const std::int64_t banned = add("gesperrt", {}, false, "banned");
  Member kicked = sign_in("gekickt");
  Member ban_target = sign_in("verbannt");

  struct Case {
    const char* op;
    json d;
    std::string stored;                 // SQL that reads 1 once the change is in the database
    std::vector<std::string> announced;  // what everybody hears of it
    Member* closed = nullptr;            // a connection the change ends
  } cases[] = {
      // Both events would carry the snapshot's stale roles and timeout.
      {"member.set_roles", {{"user_id", promoted}, {"role_ids", json::array({mod_role_})}},
       "SELECT count(*) FROM user_roles WHERE user_id=" + std::to_string(promoted) +
           " AND role_id=" + std::to_string(mod_role_),
       {}},
      {"member.timeout", {{"user_id", silenced}, {"minutes", 10}},
       "SELECT timeout_until > " + std::to_string(now_ms()) + " FROM users WHERE id=" + std::to_string(silenced),
       {}},
      {"member.approve", {{"user_id", pending}}, "SELECT status='active' FROM users WHERE id=" + std::to_string(pending),
       {}},
      {"member.unban", {{"user_id", banned}}, "SELECT status='active' FROM users WHERE id=" + std::to_string(banned),
       {}},
      // Whatever the snapshot holds, the account is out.
      {"member.kick", {{"user_id", kicked.id}}, "SELECT status='pending' FROM users WHERE id=" + std::to_string(kicked.id),
       {"member.removed"}, &kicked},
      {"member.ban", {{"user_id", ban_target.id}},
       "SELECT status='banned' FROM users WHERE id=" + std::to_string(ban_target.id), {"member.removed"}, &ban_target},
  };
  for (const Case& c : cases) {
    const json reply = request_without_reload(owner, c.op, c.d);
    EXPECT_EQ(reply.value("ok", false), true) << c.op << ": " << reply.dump();
    EXPECT_EQ(env_->query_int(c.stored), 1) << c.op;
    EXPECT_EQ(events_before_ping(watcher), c.announced) << c.op;
    EXPECT_EQ(events_before_ping(owner), c.announced) << c.op;
    if (c.closed) {
      WsEvent e;
      do e = c.closed->ws->next(); while (e.kind == WsEvent::Kind::Text);
      EXPECT_EQ(e.kind, WsEvent::Kind::Closed) << c.op << ": " << korvo::test::describe(e);
    }
  }

  // The end of a timeout is not announced either when the reload then fails.
  const std::int64_t ended = add("abgelaufen", {});
  env_->exec("UPDATE users SET timeout_until=" + std::to_string(now_ms() - 1000) + " WHERE id=" + std::to_string(ended));
  break_reload();
  boost::asio::co_spawn(env_->runtime().io(), timeout_expiry_task(env_->state(), now_ms() - 1000, ended),
                        boost::asio::use_future)
      .get();
  mend_reload();
  EXPECT_EQ(events_before_ping(watcher), std::vector<std::string>{});

  // The server goes on: a working reload brings every stored change into the snapshot, and
  // a new connection starts as usual.
  ok(request(owner, "role.create", {{"name", "danach"}}));
  watcher.ws->event("guild.sync");
  const auto snap = state().snapshot();
  const auto roles = user_roles(*snap, promoted);
  EXPECT_NE(std::find(roles.begin(), roles.end(), mod_role_), roles.end());
  EXPECT_TRUE(timed_out(*snap, silenced, now_ms()).has_value());
  EXPECT_TRUE(snap->user_roles.contains(pending));
  EXPECT_TRUE(snap->user_roles.contains(banned));
  EXPECT_FALSE(snap->user_roles.contains(kicked.id));
  EXPECT_FALSE(snap->user_roles.contains(ban_target.id));
  sign_in("spaeter");
}

}  // namespace
}  // namespace korvo::admin::test
