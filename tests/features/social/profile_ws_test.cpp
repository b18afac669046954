// Profile edits and presence choices through the real gateway: the limits and banner forms,
// what is stored, and what other members and the member's other connections see.
#include <algorithm>

#include "features/social/social_fixture.hpp"

namespace korvo::social::test {
namespace {

class Profile : public SocialGateway {};

// The rows run in order on one account, so each accepted update is the starting point for the
// next. The name of 32 umlauts set in the fourth row is therefore still expected several rows
// later.
TEST_F(Profile, FieldRulesTable) {
  const std::int64_t alice = member("alice");
  // Every column starts with a value, so an update that touches a field it was not given will show
  // up.
  env_->exec("UPDATE users SET display_name='Alice', status_text='da', bio='hallo', banner='#000000' WHERE id=" +
             std::to_string(alice));
  auto c = sign_in(alice);
  const std::string a32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "\xC3\xA4";  // ä: two bytes, one character
    return s;
  }();

  // For refused rows stored stays empty and is not compared. That nothing was written then shows
  // in the next accepted row, which lists all four fields.
  struct Case {
    json payload;
    json error;  // null: accepted
    std::vector<std::string> stored;  // display_name, status_text, bio, banner after the call
  };
  // A null field counts as absent, while a name of blanks is trimmed to empty and clears the old
  // one. In bio, CRLF becomes LF and a tab is kept, but status_text refuses a line break. Banner
  // colours are stored in lower case, one or two of them without blanks between. When name and
  // banner are both invalid, the name is reported.
  const std::vector<Case> cases = {
      {json::object(), nullptr, {"Alice", "da", "hallo", "#000000"}},
      {{{"display_name", nullptr}}, nullptr, {"Alice", "da", "hallo", "#000000"}},
      {{{"display_name", "   "}}, nullptr, {"", "da", "hallo", "#000000"}},
      {{{"display_name", a32}}, nullptr, {a32, "da", "hallo", "#000000"}},
      {{{"display_name", a32 + "x"}}, err("VALIDATION", "Anzeigename: höchstens 32 Zeichen"), {}},
      {{{"bio", "eins\r\nzwei\tdrei"}}, nullptr, {a32, "da", "eins\nzwei\tdrei", "#000000"}},
      {{{"status_text", "a\nb"}}, err("VALIDATION", "Statusmeldung: enthält unzulässige Steuerzeichen"), {}},
      {{{"status_text", std::string(129, 's')}}, err("VALIDATION", "Statusmeldung: höchstens 128 Zeichen"), {}},
      {{{"bio", std::string(191, 'b')}}, err("VALIDATION", "Über mich: höchstens 190 Zeichen"), {}},
      {{{"banner", "#ABCDEF,#00ff00"}}, nullptr, {a32, "da", "eins\nzwei\tdrei", "#abcdef,#00ff00"}},
      {{{"banner", "#1a2b3c"}}, nullptr, {a32, "da", "eins\nzwei\tdrei", "#1a2b3c"}},
      {{{"banner", " #abcdef"}}, err("VALIDATION", "Banner: ungültige Farbe"), {}},
      {{{"banner", "#abcdef,"}}, err("VALIDATION", "Banner: ungültige Farbe"), {}},
      {{{"banner", "#abcdef, #000000"}}, err("VALIDATION", "Banner: ungültige Farbe"), {}},
      {{{"banner", "abcdef0"}}, err("VALIDATION", "Banner: ungültige Farbe"), {}},
      {{{"banner", "#abcdeg"}}, err("VALIDATION", "Banner: ungültige Farbe"), {}},
      {{{"banner", "#000000,#111111,#222222"}}, err("VALIDATION", "Banner: ungültige Farbe"), {}},
      {{{"display_name", a32 + "x"}, {"banner", "kaputt"}}, err("VALIDATION", "Anzeigename: höchstens 32 Zeichen"), {}},
      {{{"banner", ""}}, nullptr, {a32, "da", "eins\nzwei\tdrei", ""}},
      {{{"display_name", 5}}, err("BAD_REQUEST", "Ungültige Anfrage: invalid type: integer `5`, expected a string"), {}},
      {"kaputt", err("BAD_REQUEST", "Ungültige Anfrage: invalid type: string \"kaputt\", expected struct ProfileReq"), {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.payload.dump());
    const json reply = body(call(*c, "user.update", tc.payload));
    if (!tc.error.is_null()) {
      EXPECT_EQ(reply, tc.error);
      EXPECT_TRUE(events(*c, "member.updated").empty()) << "a refused update was announced";
      continue;
    }
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const json& me = reply["d"];
    EXPECT_EQ(me["id"], alice);
    EXPECT_TRUE(me.contains("presence_pref"));
    EXPECT_EQ((std::vector<std::string>{me["display_name"], me["status_text"], me["bio"], me["banner"]}), tc.stored);
    // Exactly one event is expected, so notices must not pile up from row to row. Refused rows
    // check for events as well.
    const auto updates = events(*c, "member.updated");
    ASSERT_EQ(updates.size(), 1u) << "every accepted update is announced, also one that changes nothing";
    EXPECT_EQ(updates[0]["display_name"], tc.stored[0]);
    EXPECT_EQ(updates[0]["banner"], tc.stored[3]);
  }
}

TEST_F(Profile, OthersSeeTheMemberRecord) {
  const std::int64_t alice = member("alice");
  const std::int64_t bob = member("bob");
  auto a = sign_in(alice);
  auto b = sign_in(bob);
  ASSERT_EQ(call(*a, "user.update", {{"status_text", "  im Urlaub  "}})["ok"], true);
  const auto seen = events(*b, "member.updated");
  ASSERT_EQ(seen.size(), 1u);
  // The whole record is compared, so an additional field such as presence_pref would fail the
  // test. The blanks around the status text must be gone, here as in the sender's own data.
  EXPECT_EQ(seen[0], json({{"avatar", nullptr},
                           {"banner", ""},
                           {"bio", ""},
                           {"display_name", "alice"},
                           {"id", alice},
                           {"is_owner", false},
                           {"presence", "online"},
                           {"roles", {member_role_}},
                           {"status", "active"},
                           {"status_text", "im Urlaub"},
                           {"timeout_until", nullptr},
                           {"username", "alice"}}));
}

TEST_F(Profile, PresenceAsOthersSeeIt) {
  const std::int64_t alice = member("alice");
  const std::int64_t bob = member("bob");
  const std::string token = env_->add_session(alice);
  auto a1 = sign_in(alice, token);
  auto a2 = sign_in(alice);
  auto b = sign_in(bob);
  (void)drain(*a1), (void)drain(*a2), (void)drain(*b);

  // Uses a ping as a marker: presence notices read before its reply are collected, and the reply
  // ends the loop. This finds missing and repeated notices without waiting for a timeout, provided
  // the server queues the notice before it answers the ping.
  auto presence_of_alice = [&](WsClient& c) {
    std::vector<std::string> seen;
    const std::uint64_t id = ++next_id_;
    c.send(json({{"id", id}, {"op", "ping"}}).dump());
    for (;;) {
      json j = c.next_json();
      if (j.contains("re") && j["re"] == id) return seen;
      if (j.value("ev", "") == "presence.update" && j["d"]["user_id"] == alice) seen.push_back(j["d"]["presence"]);
    }
  };
  struct Case {
    std::string chosen;
    std::string others_see;
    std::string stored_pref;  // what the users row holds afterwards
  };
  // The stored value carries over from row to row: the first idle leaves "online" in place, dnd
  // replaces it, and the next idle leaves "dnd". Others see invisible as "offline".
  const std::vector<Case> cases = {
      {"idle", "idle", "online"},
      {"dnd", "dnd", "dnd"},
      {"idle", "idle", "dnd"},  // idle never replaces the stored choice
      {"invisible", "offline", "invisible"},
      {"invisible", "offline", "invisible"},  // the same choice again is announced again
      {"online", "online", "online"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.chosen);
    EXPECT_EQ(body(call(*a1, "user.presence", {{"presence", tc.chosen}})), ok(json::object()));
    EXPECT_EQ(presence_of_alice(*b), std::vector<std::string>{tc.others_see});
    // The member's other connection gets the choice itself, so it hears "invisible" where bob is
    // told "offline".
    EXPECT_EQ(events(*a2, "self.presence"), std::vector<json>{json({{"presence", tc.chosen}})});
    // The requesting connection hears the presence notice like everyone, but no self notice.
    const auto own = drain(*a1);
    EXPECT_TRUE(std::none_of(own.begin(), own.end(), [](const json& j) { return j.value("ev", "") == "self.presence"; }));
    // query_int returns only numbers, so the stored text is found by asking for one candidate
    // after another. If none matches, "?" remains and the comparison fails visibly.
    std::string pref = "?";
    for (const char* p : {"online", "dnd", "invisible", "idle"}) {
      if (env_->query_int("SELECT count(*) FROM users WHERE presence='" + std::string(p) + "' AND id=" +
                          std::to_string(alice)) == 1) {
        pref = p;
      }
    }
    EXPECT_EQ(pref, tc.stored_pref);
  }

  // Names are matched exactly, so a capital letter is enough to make the choice unknown.
  EXPECT_EQ(body(call(*a1, "user.presence", {{"presence", "Online"}})), err("VALIDATION", "Unbekannter Status"));
  EXPECT_EQ(body(call(*a1, "user.presence", json::object())),
            err("BAD_REQUEST", "Ungültige Anfrage: missing field `presence`"));

  // Invisible outlives the connections: after a fresh sign-in others still see offline.
  ASSERT_EQ(call(*a1, "user.presence", {{"presence", "invisible"}})["ok"], true);
  a1->close();
  a2->close();
  // The hub must have dropped both old connections before the new sign-in. Otherwise the state of
  // a connection still open could explain the result, and not the stored choice.
  ASSERT_TRUE(korvo::test::wait_until([&] { return env_->state()->hub.connection_ids_of(alice).empty(); }));
  (void)drain(*b);
  auto again = sign_in(alice);
  (void)drain(*again);
  const std::uint64_t id = ++next_id_;
  b->send(json({{"id", id}, {"op", "user.get"}, {"d", {{"ids", {alice}}}}}).dump());
  const json looked_up = b->reply(id);
  // alice is connected at this point, so "offline" can only come from the stored choice being
  // applied to the lookup.
  EXPECT_EQ(looked_up["d"][0]["presence"], "offline");
}

}  // namespace
}  // namespace korvo::social::test
