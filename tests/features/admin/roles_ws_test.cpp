// Roles and member roles end to end.
#include "features/admin/admin_ws_fixture.hpp"

namespace korvo::admin::test {
namespace {

class AdminRoles : public AdminOverWebSocket {};

TEST_F(AdminRoles, CreateClampsMasksAndChecksColours) {
  Member owner = sign_in("chefin", {}, true);
  struct Case {
    json d;
    std::string want;  // "" = created
    std::int64_t position = 0;
    std::int64_t permissions = 0;
    std::string color;
  };
  const Case cases[] = {
      {{{"name", "a"}}, "", 15, 0, ""},
      {{{"name", "b"}, {"position", 0}}, "", 1, 0, ""},
      {{{"name", "c"}, {"position", -7}}, "", 1, 0, ""},
      {{{"name", "d"}, {"position", 5000000}}, "", 1000000, 0, ""},
      {{{"name", "e"}, {"position", nullptr}}, "", 15, 0, ""},
      {{{"name", "f"}, {"permissions", 18446744073709551615ull}}, "", 15, 1074266111, ""},
      {{{"name", "g"}, {"color", " #a1B2c3 "}}, "", 15, 0, "#a1B2c3"},
      {{{"name", "h"}, {"color", "#12345"}}, "VALIDATION: Farbe muss im Format #RRGGBB angegeben werden"},
      {{{"name", "i"}, {"color", "a1b2c3"}}, "VALIDATION: Farbe muss im Format #RRGGBB angegeben werden"},
      {{{"name", "j"}, {"color", "#ggg000"}}, "VALIDATION: Farbe muss im Format #RRGGBB angegeben werden"},
      {{{"name", "k"}, {"permissions", -1}},
       "BAD_REQUEST: Ungültige Anfrage: invalid value: integer `-1`, expected u64"},
      {{{"name", std::string(33, 'r')}}, "VALIDATION: Rollenname: höchstens 32 Zeichen"},
      {{{"name", " "}}, "VALIDATION: Rollenname: darf nicht leer sein"},
  };
  for (const Case& c : cases) {
    const json reply = request(owner, "role.create", c.d);
    if (!c.want.empty()) {
      EXPECT_EQ(err(reply), c.want) << c.d.dump();
      continue;
    }
    const std::int64_t id = ok(reply)["id"];
    const std::string row = " FROM roles WHERE id=" + std::to_string(id);
    EXPECT_EQ(env_->query_int("SELECT position" + row), c.position) << c.d.dump();
    EXPECT_EQ(env_->query_int("SELECT permissions" + row), c.permissions) << c.d.dump();
    EXPECT_EQ(env_->query_int("SELECT color = '" + c.color + "'" + row), 1) << c.d.dump();
  }
  const std::int64_t mods = ok(request(owner, "role.create", {{"name", "Moderatoren"}, {"permissions", 0x1800}}))["id"];
  EXPECT_TRUE(has_audit("role.create", "role:" + std::to_string(mods) + " Moderatoren perms:6144"))
      << audit_of("role.create");
}

TEST_F(AdminRoles, ValidationComesBeforeThePermissionOnCreateAndTheRowBeforeItOnUpdate) {
  Member member = sign_in("mitglied");
  EXPECT_EQ(err(request(member, "role.create", {{"name", ""}})), "VALIDATION: Rollenname: darf nicht leer sein");
  EXPECT_EQ(err(request(member, "role.create", {{"name", "x"}})), "PERMISSION_DENIED: Keine Berechtigung");
  EXPECT_EQ(err(request(member, "role.update", {{"role_id", 999}})), "NOT_FOUND: Rolle nicht gefunden");
  EXPECT_EQ(err(request(member, "role.delete", {{"role_id", 999}})), "NOT_FOUND: Rolle nicht gefunden");
  EXPECT_EQ(err(request(member, "role.delete", {{"role_id", member_role_}})), "PERMISSION_DENIED: Keine Berechtigung");
}

TEST_F(AdminRoles, NonOwnerWorksBelowTheirRankAndWithinTheirRights) {
  const std::int64_t boss = make_role("Chef", 0x1000 | 0x1, 20);  // level with the member role
  Member manager = sign_in("verwalter", {boss});
  EXPECT_EQ(err(request(manager, "role.create", {{"name", "gleich"}, {"position", 20}})),
            "PERMISSION_DENIED: Keine Berechtigung");
  EXPECT_EQ(err(request(manager, "role.create", {{"name", "mehr"}, {"position", 19}, {"permissions", 0x2000}})),
            "PERMISSION_DENIED: Keine Berechtigung");
  const std::int64_t below =
      ok(request(manager, "role.create", {{"name", "unten"}, {"position", 19}, {"permissions", 0x1}}))["id"];
  const json renamed = ok(request(manager, "role.update", {{"role_id", below}, {"name", "neu"}, {"color", "#ABCDEF"}}));
  EXPECT_EQ(renamed, (json{{"id", below},
                           {"name", "neu"},
                           {"permissions", 1},
                           {"position", 19},
                           {"color", "#ABCDEF"},
                           {"is_default", false}}));
  EXPECT_TRUE(renamed.dump().starts_with(R"({"color":)")) << renamed.dump();
  EXPECT_EQ(err(request(manager, "role.update", {{"role_id", below}, {"position", 20}})),
            "PERMISSION_DENIED: Keine Berechtigung");
  // A role holding a right the manager lacks cannot be touched at all.
  const std::int64_t rich = make_role("Reich", 0x2000, 5);
  EXPECT_EQ(err(request(manager, "role.update", {{"role_id", rich}, {"name", "x"}})),
            "PERMISSION_DENIED: Keine Berechtigung");
  EXPECT_EQ(err(request(manager, "role.delete", {{"role_id", rich}})), "PERMISSION_DENIED: Keine Berechtigung");
  EXPECT_TRUE(has_audit("role.update", "role:" + std::to_string(below) + " neu perms:1")) << audit_of("role.update");
}

TEST_F(AdminRoles, UpdateWritesOnlyTheGivenFields) {
  Member owner = sign_in("chefin", {}, true);
  const std::int64_t id = make_role("Alt", 0x1, 7);
  // Changed behind the operation's back (another administrator's update of another field).
  env_->exec("UPDATE roles SET color='#000000' WHERE id=" + std::to_string(id));
  const json r = ok(request(owner, "role.update", {{"role_id", id}, {"permissions", 0x3}}));
  EXPECT_EQ(r["color"], "#000000");
  EXPECT_EQ(r["name"], "Alt");
  EXPECT_EQ(r["permissions"], 3);
  EXPECT_EQ(r["position"], 7);
  // Nothing but the id rewrites the row unchanged, audited.
  ok(request(owner, "role.update", {{"role_id", id}}));
  EXPECT_TRUE(korvo::test::wait_until([&] { return count_audit("role.update") == 2; }));
}

TEST_F(AdminRoles, DeleteTakesMembershipsOverridesAndInviteLinksAlong) {
  Member owner = sign_in("chefin", {}, true);
  const std::int64_t role = make_role("Weg", 0x1, 5);
  const std::int64_t holder = add("halter", {role});
  const std::int64_t ch = env_->query_int("SELECT min(id) FROM channels WHERE kind='text'");
  env_->exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (" + std::to_string(ch) + ", " +
             std::to_string(role) + ", 1, 0)");
  env_->exec("INSERT INTO invites (code, created_by, created_at, role_id) VALUES ('ABCDEFGH', 1, 1, " +
             std::to_string(role) + ")");
  EXPECT_EQ(ok(request(owner, "role.delete", {{"role_id", role}})), json::object());
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM user_roles WHERE user_id=" + std::to_string(holder) +
                            " AND role_id=" + std::to_string(role)),
            0);
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM channel_overrides WHERE role_id=" + std::to_string(role)), 0);
  EXPECT_EQ(env_->query_int("SELECT role_id IS NULL FROM invites WHERE code='ABCDEFGH'"), 1);
  EXPECT_TRUE(has_audit("role.delete", "role:" + std::to_string(role) + " Weg")) << audit_of("role.delete");
  // The deleted role is gone from everybody's next view.
  const json sync = owner.ws->event("guild.sync");
  for (const json& r : sync["d"]["roles"]) EXPECT_NE(r["id"], role);
}

TEST_F(AdminRoles, SetRolesRules) {
  Member owner = sign_in("chefin", {}, true);
  // Above the member role everybody has (20).
  const std::int64_t manager_role = make_role("Verwalter", 0x1000 | 0x1, 25);
  Member manager = sign_in("verwalter", {manager_role});
  const std::int64_t low_a = make_role("A", 0x1, 3);
  const std::int64_t low_b = make_role("B", 0x1, 5);
  const std::int64_t same = make_role("Gleich", 0, 25);
  const std::int64_t rich = make_role("Reich", 0x2000, 4);  // below the manager, but a right he lacks
  const std::int64_t target = add("ziel", {});
  const std::int64_t peer = add("ebenbuertig", {same});
  struct Case {
    Member* who;
    std::int64_t user;
    std::vector<std::int64_t> roles;
    std::string want;
  };
  const Case cases[] = {
      {&manager, manager.id, {}, "PERMISSION_DENIED: Du kannst nur Benutzer unterhalb deiner Rolle verwalten"},
      {&manager, peer, {}, "PERMISSION_DENIED: Du kannst nur Benutzer unterhalb deiner Rolle verwalten"},
      {&manager, target, {same}, "PERMISSION_DENIED: Rolle steht über deiner eigenen"},
      {&manager, target, {rich}, "PERMISSION_DENIED: Du kannst keine Rechte vergeben, die du selbst nicht hast"},
      {&manager, target, {9999}, "NOT_FOUND: Rolle nicht gefunden"},
      {&manager, 424242, {low_a}, "NOT_FOUND: Benutzer nicht gefunden"},
      {&manager, target, {low_b, low_a, low_b}, ""},
      {&owner, owner.id, {rich}, ""},  // owners may change anybody's roles, their own included
  };
  for (const Case& c : cases) {
    const json reply = request(*c.who, "member.set_roles", {{"user_id", c.user}, {"role_ids", c.roles}});
    if (c.want.empty()) {
      EXPECT_EQ(ok(reply), json::object());
    } else {
      EXPECT_EQ(err(reply), c.want) << c.user;
    }
  }
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM user_roles WHERE user_id=" + std::to_string(target)), 2);
  EXPECT_TRUE(has_audit("member.roles", "user:" + std::to_string(owner.id) + " [" + std::to_string(rich) + "]"))
      << audit_of("member.roles");

  // Every client hears the sync first, then the member's new record.
  std::vector<std::string> seen;
  while (seen.size() < 2) {
    const json f = manager.ws->next_json();
    if (f.contains("ev") && (f["ev"] == "guild.sync" || f["ev"] == "member.updated")) {
      if (f["ev"] == "member.updated" && f["d"]["id"] != target) continue;
      if (f["ev"] == "guild.sync" && !seen.empty()) continue;
      seen.push_back(f["ev"]);
      if (f["ev"] == "member.updated") EXPECT_EQ(f["d"]["roles"], json::array({low_a, low_b}));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"guild.sync", "member.updated"}));

  // Taking every role away from an outranked member is always allowed; a pending member has no roles to manage.
  EXPECT_EQ(ok(request(manager, "member.set_roles", {{"user_id", target}, {"role_ids", json::array()}})),
            json::object());
  const std::int64_t pending = add("wartend", {}, false, "pending");
  EXPECT_EQ(err(request(owner, "member.set_roles", {{"user_id", pending}, {"role_ids", {low_a}}})),
            "NOT_FOUND: Benutzer nicht gefunden");
}

}  // namespace
}  // namespace korvo::admin::test
