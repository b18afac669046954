// Channels, categories and overrides end to end, with the guild resync each change sends.
#include <filesystem>
#include <fstream>

#include "features/admin/admin_ws_fixture.hpp"

namespace korvo::admin::test {
namespace {

class AdminChannels : public AdminOverWebSocket {
 protected:
  // The channel object of this id in a guild view, or null.
  static json channel_in(const json& guild, std::int64_t id) {
    for (const json& c : guild["channels"]) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }
  static bool has_category(const json& guild, std::int64_t id) {
    for (const json& c : guild["categories"]) {
      if (c["id"] == id) return true;
    }
    return false;
  }
};

TEST_F(AdminChannels, CreateNormalisesStoresAuditsAndSyncsEveryUsersOwnView) {
  Member owner = sign_in("chefin", {}, true);
  Member member = sign_in("mitglied");
  const json reply =
      request(owner, "channel.create", {{"kind", "text"}, {"name", "  Hallo   Welt "}, {"topic", " Thema "}});
  const json ch = ok(reply);
  EXPECT_EQ(ch["name"], "hallo-welt");
  EXPECT_EQ(ch["topic"], "Thema");
  EXPECT_EQ(ch["kind"], "text");
  EXPECT_TRUE(ch["category_id"].is_null());
  EXPECT_TRUE(ch["last_message_id"].is_null());
  EXPECT_EQ(ch["slowmode"], 0);
  EXPECT_EQ(ch["user_limit"], 0);
  EXPECT_FALSE(ch.contains("perms"));
  EXPECT_TRUE(ch.dump().starts_with(R"({"category_id":)")) << ch.dump();
  const std::int64_t id = ch["id"];
  EXPECT_TRUE(has_audit("channel.create", "channel:" + std::to_string(id) + " hallo-welt"))
      << audit_of("channel.create");

  // The owner's own connection had its sync before the reply; the member gets one built
  // for the member, with the member's bits.
  const json mine = owner.ws->event("guild.sync");
  EXPECT_EQ(channel_in(mine["d"], id)["perms"], 0x4007FFFF);
  EXPECT_EQ(mine["d"]["is_owner"], true);
  const json theirs = member.ws->event("guild.sync");
  EXPECT_EQ(channel_in(theirs["d"], id)["perms"], 0x3CB);
  EXPECT_EQ(theirs["d"]["is_owner"], false);
  EXPECT_EQ(theirs["d"]["perms"], 0x3CB);
  const std::string text = channel_in(theirs["d"], id).dump();
  EXPECT_LT(text.find("\"name\""), text.find("\"perms\""));
  EXPECT_LT(text.find("\"perms\""), text.find("\"position\""));
}

TEST_F(AdminChannels, CreatePlacesTheChannelAfterTheHighestOfItsGroup) {
  Member owner = sign_in("chefin", {}, true);
  env_->exec("INSERT INTO categories (id, name, position) VALUES (50, 'leer', 9)");
  env_->exec(
      "INSERT INTO channels (kind, name, category_id, position, created_at) VALUES ('text', 'a', 50, 0, 1), "
      "('text', 'b', 50, 5, 1)");
  EXPECT_EQ(ok(request(owner, "channel.create", {{"kind", "voice"}, {"name", "Neu"}, {"category_id", 50}}))["position"],
            6);
  EXPECT_EQ(ok(request(owner, "channel.create", {{"kind", "voice"}, {"name", " Groß  Raum "}}))["name"], "Groß  Raum");
}

TEST_F(AdminChannels, CreateRefusals) {
  Member owner = sign_in("chefin", {}, true);
  Member member = sign_in("mitglied");
  struct Case {
    Member* who;
    std::string d;
    std::string want;
  };
  const Case cases[] = {
      {&member, R"({"kind":"text","name":"x"})", "PERMISSION_DENIED: Keine Berechtigung"},
      {&member, R"({"kind":"text"})", "BAD_REQUEST: Ungültige Anfrage: missing field `name`"},
      {&owner, R"({"kind":"Text","name":"x"})", "VALIDATION: Kanaltyp muss 'text' oder 'voice' sein"},
      {&owner, R"({"kind":"text","name":"   "})", "VALIDATION: Kanalname: darf nicht leer sein"},
      {&owner, R"({"kind":"text","name":"x","topic":null})",
       "BAD_REQUEST: Ungültige Anfrage: invalid type: null, expected a string"},
      {&owner, R"({"kind":"text","name":"x","topic":")" + std::string(257, 't') + R"("})",
       "VALIDATION: Thema: höchstens 256 Zeichen"},
      {&owner, R"({"kind":"text","name":"x","category_id":999})", "NOT_FOUND: Kategorie nicht gefunden"},
  };
  const std::int64_t before = env_->query_int("SELECT count(*) FROM channels");
  for (const Case& c : cases) EXPECT_EQ(err(request_raw(*c.who, "channel.create", c.d)), c.want) << c.d;
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM channels"), before);
  EXPECT_EQ(count_audit("channel.create"), 0);
}

TEST_F(AdminChannels, UpdateLimitsClampsAndCategoryForms) {
  Member owner = sign_in("chefin", {}, true);
  const json ch = ok(request(owner, "channel.create", {{"kind", "text"}, {"name", "x"}, {"category_id", nullptr}}));
  const std::int64_t id = ch["id"];
  const std::int64_t cat = env_->query_int("SELECT min(id) FROM categories");
  struct Case {
    json d;
    std::string want;  // "" = accepted
    const char* field = nullptr;
    json stored = nullptr;
  };
  const Case cases[] = {
      {{{"slowmode", 21600}}, "", "slowmode", 21600},
      {{{"slowmode", 21601}}, "VALIDATION: Slow-Mode: 0 bis 6 Stunden"},
      {{{"slowmode", -1}}, "VALIDATION: Slow-Mode: 0 bis 6 Stunden"},
      {{{"user_limit", 99}}, "", "user_limit", 99},
      {{{"user_limit", 100}}, "VALIDATION: Personenlimit: 0 bis 99"},
      {{{"user_limit", -1}}, "VALIDATION: Personenlimit: 0 bis 99"},
      {{{"position", -5}}, "", "position", 0},
      {{{"position", 20000}}, "", "position", 10000},
      {{{"name", "Zwei Worte"}}, "", "name", "zwei-worte"},
      {{{"name", ""}, {"slowmode", 99999}}, "VALIDATION: Kanalname: darf nicht leer sein"},
      {{{"category_id", cat}}, "", "category_id", cat},
      {{{"topic", "neu"}}, "", "category_id", cat},  // absent keeps the category
      {{{"category_id", nullptr}}, "", "category_id", nullptr},
      {{{"category_id", "x"}}, "BAD_REQUEST: Ungültige Anfrage: invalid type: string \"x\", expected i64"},
      {{{"category_id", 999}}, "NOT_FOUND: Kategorie nicht gefunden"},
  };
  for (const Case& c : cases) {
    json d = c.d;
    d["channel_id"] = id;
    const json reply = request(owner, "channel.update", d);
    if (c.want.empty()) {
      EXPECT_EQ(ok(reply)[c.field], c.stored) << d.dump();
    } else {
      EXPECT_EQ(err(reply), c.want) << d.dump();
    }
  }
  EXPECT_EQ(env_->query_int("SELECT slowmode FROM channels WHERE id=" + std::to_string(id)), 21600);
  EXPECT_EQ(env_->query_int("SELECT position FROM channels WHERE id=" + std::to_string(id)), 10000);
  EXPECT_TRUE(has_audit("channel.update", "channel:" + std::to_string(id) + " zwei-worte"))
      << audit_of("channel.update");
}

TEST_F(AdminChannels, UpdateAndDeleteOfDirectMessagesAndVanishedRows) {
  Member owner = sign_in("chefin", {}, true);
  Member member = sign_in("mitglied");
  env_->exec("INSERT INTO channels (id, kind, name, created_at) VALUES (77, 'dm', '', 1)");
  env_->exec("INSERT INTO dm_members (channel_id, user_id) VALUES (77, " + std::to_string(member.id) + ")");
  env_->reload_snapshot();
  EXPECT_EQ(err(request(member, "channel.update", {{"channel_id", 77}})), "PERMISSION_DENIED: Keine Berechtigung");
  EXPECT_EQ(err(request(owner, "channel.delete", {{"channel_id", 77}})), "NOT_FOUND: Kanal nicht gefunden");

  // A row gone while the snapshot still holds it: NOT_FOUND and no audit entry.
  const std::int64_t id = ok(request(owner, "channel.create", {{"kind", "text"}, {"name", "weg"}}))["id"];
  env_->exec("DELETE FROM channels WHERE id=" + std::to_string(id));
  EXPECT_EQ(err(request(owner, "channel.update", {{"channel_id", id}, {"topic", "t"}})),
            "NOT_FOUND: Kanal nicht gefunden");
  EXPECT_EQ(count_audit("channel.update"), 0);
}

TEST_F(AdminChannels, DeleteRemovesRowsFilesAndSyncs) {
  Member owner = sign_in("chefin", {}, true);
  Member member = sign_in("mitglied");
  const std::int64_t id = ok(request(owner, "channel.create", {{"kind", "text"}, {"name", "weg"}}))["id"];
  member.ws->event("guild.sync");
  const std::string file_id(32, 'a');
  std::filesystem::create_directories(state().data_dir / "uploads");
  std::ofstream(state().data_dir / "uploads" / file_id) << "data";
  env_->exec("INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (900, " +
             std::to_string(id) + ", " + std::to_string(member.id) + ", 'hi', 1)");
  env_->exec(
      "INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, mime, size, created_at) "
      "VALUES ('" +
      file_id + "', 900, " + std::to_string(id) + ", " + std::to_string(member.id) + ", 'a.txt', 'text/plain', 4, 1)");

  EXPECT_EQ(ok(request(owner, "channel.delete", {{"channel_id", id}})), json::object());
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM channels WHERE id=" + std::to_string(id)), 0);
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM messages WHERE id=900"), 0);
  EXPECT_FALSE(std::filesystem::exists(state().data_dir / "uploads" / file_id));
  EXPECT_TRUE(has_audit("channel.delete", "channel:" + std::to_string(id) + " weg")) << audit_of("channel.delete");
  EXPECT_TRUE(channel_in(member.ws->event("guild.sync")["d"], id).is_null());
}

TEST_F(AdminChannels, SyncHidesChannelsAndCategoriesPerUser) {
  Member owner = sign_in("chefin", {}, true);
  const std::int64_t creator_role = make_role("Baumeister", 0x10, 5);
  Member creator = sign_in("baumeister", {creator_role});
  Member member = sign_in("mitglied");
  const std::int64_t cat = ok(request(owner, "category.create", {{"name", "Geheim"}}))["id"];
  const std::int64_t ch =
      ok(request(owner, "channel.create", {{"kind", "text"}, {"name", "versteckt"}, {"category_id", cat}}))["id"];
  ok(request(owner, "channel.set_override",
             {{"channel_id", ch}, {"role_id", member_role_}, {"allow", 0}, {"deny", 1}}));

  auto last_sync = [](Member& m) {
    json last;
    for (int i = 0; i < 3; ++i) last = m.ws->event("guild.sync");  // one per change
    return last["d"];
  };
  const json seen_by_member = last_sync(member);
  EXPECT_TRUE(channel_in(seen_by_member, ch).is_null());
  EXPECT_FALSE(has_category(seen_by_member, cat));
  const json seen_by_creator = last_sync(creator);
  EXPECT_TRUE(channel_in(seen_by_creator, ch).is_null());
  EXPECT_TRUE(has_category(seen_by_creator, cat));
  const json seen_by_owner = last_sync(owner);
  EXPECT_FALSE(channel_in(seen_by_owner, ch).is_null());
  EXPECT_TRUE(has_category(seen_by_owner, cat));
}

TEST_F(AdminChannels, CategoryOperations) {
  Member owner = sign_in("chefin", {}, true);
  const std::int64_t creator_role = make_role("Baumeister", 0x10, 5);
  Member creator = sign_in("baumeister", {creator_role});
  env_->exec("DELETE FROM categories");
  const json first = ok(request(creator, "category.create", {{"name", "  Erste  "}}));
  EXPECT_EQ(first["name"], "Erste");
  EXPECT_EQ(
      env_->query_int("SELECT position FROM categories WHERE id=" + std::to_string(first["id"].get<std::int64_t>())),
      0);
  EXPECT_TRUE(has_audit("category.create", "category:" + std::to_string(first["id"].get<std::int64_t>()) + " Erste"))
      << audit_of("category.create");
  const std::int64_t id = first["id"];

  EXPECT_EQ(err(request(creator, "category.update", {{"category_id", id}, {"name", "x"}})),
            "PERMISSION_DENIED: Keine Berechtigung");
  EXPECT_EQ(err(request(creator, "category.delete", {{"category_id", id}})), "PERMISSION_DENIED: Keine Berechtigung");
  EXPECT_EQ(err(request(owner, "category.update", {{"category_id", id}, {"position", 3}})),
            "BAD_REQUEST: Ungültige Anfrage: missing field `name`");
  EXPECT_EQ(err(request(owner, "category.create", {{"name", std::string(65, 'k')}})),
            "VALIDATION: Kategoriename: höchstens 64 Zeichen");
  EXPECT_EQ(err(request(owner, "category.update", {{"category_id", 999}, {"name", "x"}})),
            "NOT_FOUND: Kategorie nicht gefunden");

  const std::string pos = "SELECT position FROM categories WHERE id=" + std::to_string(id);
  ok(request(owner, "category.update", {{"category_id", id}, {"name", "x"}, {"position", 20000}}));
  EXPECT_EQ(env_->query_int(pos), 10000);
  const json second = ok(request(owner, "category.create", {{"name", "Zweite"}}));
  EXPECT_EQ(
      env_->query_int("SELECT position FROM categories WHERE id=" + std::to_string(second["id"].get<std::int64_t>())),
      10001);
  ok(request(owner, "category.update", {{"category_id", id}, {"name", "x"}}));
  EXPECT_EQ(env_->query_int(pos), 0);
  ok(request(owner, "category.update", {{"category_id", id}, {"name", "x"}, {"position", -5}}));
  EXPECT_EQ(env_->query_int(pos), 0);
  EXPECT_EQ(count_audit("category.update"), 0);

  const std::int64_t ch =
      ok(request(owner, "channel.create", {{"kind", "text"}, {"name", "drin"}, {"category_id", id}}))["id"];
  EXPECT_EQ(ok(request(owner, "category.delete", {{"category_id", id}})), json::object());
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM channels WHERE category_id IS NULL AND id=" + std::to_string(ch)), 1);
  EXPECT_TRUE(has_audit("category.delete", "category:" + std::to_string(id) + " ")) << audit_of("category.delete");
  EXPECT_EQ(err(request(owner, "category.delete", {{"category_id", id}})), "NOT_FOUND: Kategorie nicht gefunden");
}

TEST_F(AdminChannels, OverrideNormalisationAndGrantRule) {
  Member owner = sign_in("chefin", {}, true);
  // Above the member role everybody has (20).
  const std::int64_t manager_role = make_role("Rollenwart", 0x1000 | 0x10 | 0x1, 25);
  Member manager = sign_in("rollenwart", {manager_role});
  const std::int64_t low = make_role("Unten", 0, 9);
  const std::int64_t ch = env_->query_int("SELECT min(id) FROM channels WHERE kind='text'");
  env_->reload_snapshot();

  struct Case {
    Member* who;
    std::int64_t role;
    std::uint64_t allow, deny;
    std::string want;  // "" = stored as given below
    std::int64_t stored_allow = 0, stored_deny = 0;
  };
  const Case cases[] = {
      {&owner, low, 0x3CF, 0x3CF, "", 0x3CF, 0},
      {&owner, low, 0x3, 0x3C, "", 0x3, 0xC},
      {&owner, low, 0x4007FFFF, 0, "", 0x3CF, 0},
      {&owner, low, 0x80000000, 0, "PERMISSION_DENIED: Du kannst keine Rechte vergeben, die du selbst nicht hast"},
      {&manager, low, 0x10, 0, "", 0, 0},  // held, then masked away: the row goes
      {&manager, low, 0x40000000, 0, "PERMISSION_DENIED: Du kannst keine Rechte vergeben, die du selbst nicht hast"},
      {&manager, low, 0x1, 0x3CE, "", 0x1, 0x3CE},  // denying what one lacks is fine
      {&manager, manager_role, 0x1, 0, "PERMISSION_DENIED: Rolle steht über deiner eigenen"},
      {&manager, 12345, 0x1, 0, "NOT_FOUND: Rolle nicht gefunden"},
      {&owner, low, 0, 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    const json reply = request(*c.who, "channel.set_override",
                               {{"channel_id", ch}, {"role_id", c.role}, {"allow", c.allow}, {"deny", c.deny}});
    if (!c.want.empty()) {
      EXPECT_EQ(err(reply), c.want) << c.allow;
      continue;
    }
    const json d = ok(reply);
    EXPECT_EQ(d, (json{{"role_id", c.role}, {"allow", c.stored_allow}, {"deny", c.stored_deny}})) << c.allow;
    EXPECT_TRUE(d.dump().starts_with(R"({"allow")")) << d.dump();
    const std::string row =
        " FROM channel_overrides WHERE channel_id=" + std::to_string(ch) + " AND role_id=" + std::to_string(c.role);
    if (c.stored_allow == 0 && c.stored_deny == 0) {
      EXPECT_EQ(env_->query_int("SELECT count(*)" + row), 0);
    } else {
      EXPECT_EQ(env_->query_int("SELECT allow" + row), c.stored_allow);
      EXPECT_EQ(env_->query_int("SELECT deny" + row), c.stored_deny);
    }
  }
  EXPECT_TRUE(has_audit("channel.override",
                        "channel:" + std::to_string(ch) + " role:" + std::to_string(low) + " allow:0 deny:0"))
      << audit_of("channel.override");
  EXPECT_EQ(err(request_raw(owner, "channel.set_override", R"({"channel_id":1,"role_id":1,"allow":-1,"deny":0})")),
            "BAD_REQUEST: Ungültige Anfrage: invalid value: integer `-1`, expected u64");

  // Direct messages are refused before the role is looked up; unknown channels are not found.
  env_->exec("INSERT INTO channels (id, kind, name, created_at) VALUES (77, 'dm', '', 1)");
  env_->reload_snapshot();
  EXPECT_EQ(
      err(request(owner, "channel.set_override", {{"channel_id", 77}, {"role_id", 999}, {"allow", 0}, {"deny", 0}})),
      "PERMISSION_DENIED: Keine Berechtigung");
  EXPECT_EQ(
      err(request(owner, "channel.set_override", {{"channel_id", 999}, {"role_id", low}, {"allow", 0}, {"deny", 0}})),
      "NOT_FOUND: Kanal nicht gefunden");

  ok(request(owner, "channel.set_override", {{"channel_id", ch}, {"role_id", low}, {"allow", 2}, {"deny", 1}}));
  const json list = ok(request(manager, "channel.overrides", {{"channel_id", ch}}));
  bool found = false;
  for (const json& o : list) found = found || (o == json{{"role_id", low}, {"allow", 2}, {"deny", 1}});
  EXPECT_TRUE(found) << list.dump();
  EXPECT_EQ(ok(request(manager, "channel.overrides", {{"channel_id", 4242}})), json::array());
  Member member = sign_in("mitglied");
  EXPECT_EQ(err(request(member, "channel.overrides", {{"channel_id", ch}})), "PERMISSION_DENIED: Keine Berechtigung");
}

}  // namespace
}  // namespace korvo::admin::test
