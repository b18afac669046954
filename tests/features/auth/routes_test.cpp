// Registration, login, device link, logout and the bearer check against the running server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <argon2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/time.hpp"
#include "model/permissions.hpp"
#include "support/api_fixture.hpp"
#include "support/gateway_support.hpp"
#include "support/https_client.hpp"

namespace korvo::test {
namespace {

using json = nlohmann::json;

// Gives each test its own running ApiServer. Requests go over the network, while SQL and
// server->state() prepare and inspect what lies behind the API.
class AuthRoutes : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<ApiServer>(); }
  void set_mode(RegistrationMode m) {
    // Changes one field in a copy and stores the whole settings object back, so the other settings
    // keep their values. The mode can thus change between two requests of a running server.
    auto s = server->state().settings();
    s.registration_mode = m;
    server->state().set_settings(s);
  }
  // The caller's headers and flags come first and the body is appended to them, which is why extra
  // is taken by value. curl reads a --data-binary value that starts with '@' as a file name, so a
  // body must not begin with one.
  CurlResult post(const std::string& path, const std::string& body, std::vector<std::string> extra = {}) {
    extra.push_back("--data-binary");
    extra.push_back(body);
    return server->request("POST", path, extra);
  }
  CurlResult reg(const json& body) { return post("/api/v1/auth/register", body.dump()); }
  CurlResult login(const json& body) { return post("/api/v1/auth/login", body.dump()); }
  std::unique_ptr<ApiServer> server;
};

TEST_F(AuthRoutes, UserNameAndPasswordRules) {
  set_mode(RegistrationMode::Open);
  const std::string len_msg = "Benutzername muss 2 bis 32 Zeichen lang sein";
  const std::string char_msg = "Benutzername darf nur Buchstaben, Ziffern, '_', '-' und '.' enthalten";
  const std::string start_msg = "Benutzername darf nicht mit '.' oder '-' beginnen";
  const std::string pw_short = "Passwort muss mindestens 8 Zeichen lang sein";
  const std::string pw_long = "Passwort ist zu lang";
  struct Case {
    std::string name, password;
    std::string expect;  // "" = success
  };
  // One character of two bytes in UTF-8, which shows whether a limit counts characters or bytes.
  std::string ae = "\xc3\xa4";
  auto rep = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The order matters: "ALICE" is refused because "  alice  " was trimmed and registered just
  // before. A lone two-byte letter fails on length, so names are counted in characters, and before
  // their letters are checked. Seven two-byte letters are 14 bytes and still too short a password,
  // while 129 of them are 258 bytes and too long: the lower limit counts characters, the upper one
  // 256 bytes. The prefix "geloescht-" is refused in any case, but the bare word is allowed.
  const std::vector<Case> cases = {
      {"  alice  ", "geheim123", ""},
      {"ALICE", "geheim123", "USERNAME_TAKEN"},
      {"_under", "geheim123", ""},
      {"a.b-c_d9", "geheim123", ""},
      {".dot", "geheim123", start_msg},
      {"-dash", "geheim123", start_msg},
      {"a", "geheim123", len_msg},
      {std::string(33, 'x'), "geheim123", len_msg},
      {std::string(32, 'x'), "geheim123", ""},
      {"\xc3\x84" "bcd", "geheim123", char_msg},
      {"\xc3\x84", "geheim123", len_msg},
      {"bob smith", "geheim123", char_msg},
      {"geloescht-5", "geheim123", char_msg},
      {"GeLoEscht-abc", "geheim123", char_msg},
      {"geloescht", "geheim123", ""},
      {"pw7", "abcdefg", pw_short},
      {"pw7u", rep(ae, 7), pw_short},
      {"pw8", "abcdefgh", ""},
      {"pw256", std::string(256, 'p'), ""},
      {"pw257", std::string(257, 'p'), pw_long},
      {"pw128u", rep(ae, 128), ""},
      {"pw129u", rep(ae, 129), pw_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + std::to_string(c.password.size()));
    auto r = reg({{"username", c.name}, {"password", c.password}});
    if (c.expect.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      auto j = json::parse(r.body);
      EXPECT_EQ(j["token"].get<std::string>().size(), 43u);
      EXPECT_EQ(j["user"]["status"], "active");
    } else if (c.expect == "USERNAME_TAKEN") {
      expect_error(r, 400, "USERNAME_TAKEN", "Benutzername ist bereits vergeben");
    } else {
      expect_error(r, 400, "VALIDATION", c.expect);
    }
  }
  // The stored name has lost the blanks it was sent with, and the refused "ALICE" added no second
  // row.
  EXPECT_EQ(server->query_int("SELECT count(*) FROM users WHERE username='alice'"), 1);
  // The password is used as sent: blanks around it are part of it.
  auto r = reg({{"username", "spacey"}, {"password", " geheim123 "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(login({{"username", "spacey"}, {"password", "geheim123"}}).status, 401);
  EXPECT_EQ(login({{"username", "spacey"}, {"password", " geheim123 "}}).status, 200);
}

TEST_F(AuthRoutes, RequestRecordForms) {
  set_mode(RegistrationMode::Open);
  const std::string prefix = "Ungültige Anfrage: ";
  struct Case {
    std::string body;
    std::string reason;  // "" = accepted
  };
  // The record may come as an object or as an array in the order username, password, invite,
  // device. Three or four elements are accepted, two or five are not. A known field sent twice is
  // refused, while an unknown one is ignored even when repeated. Null is accepted for the invite
  // but not for the device.
  const std::vector<Case> cases = {
      {R"({"username":"a1","username":"a2","password":"geheim123"})", "duplicate field `username`"},
      {R"({"password":"geheim123"})", "missing field `username`"},
      {R"({"username":"a3","password":"geheim123","device":null})", "invalid type: null, expected a string"},
      {R"({"username":5,"password":"geheim123"})", "invalid type: integer `5`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct RegisterReq"},
      {R"(["a4","geheim123"])", "invalid length 2, expected struct RegisterReq with 4 elements"},
      {R"(["a8","geheim123",null,"",1])", "invalid length 5, expected fewer elements in array"},
      {R"({"username":"a9","password":"geheim123")", "EOF while parsing an object"},
      {R"({"username":"a10","password":"geheim123"} x)", "trailing characters"},
      {R"(["a5","geheim123",null])", ""},
      {R"(["a6","geheim123","","tablet"])", ""},
      {R"({"username":"a7","password":"geheim123","invite":null,"extra":{"x":[1,2]},"extra":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The body is sent as plain text on purpose: it is parsed as JSON whatever content type the
    // request names.
    auto r = post("/api/v1/auth/register", c.body, {"-H", "content-type: text/plain"});
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      expect_error(r, 400, "BAD_REQUEST", prefix + c.reason);
    }
  }
  // Shows that the fourth array element reached the device field.
  EXPECT_EQ(server->query_text("SELECT device FROM sessions s JOIN users u ON u.id=s.user_id WHERE u.username='a6'"),
            "tablet");
  auto bad = post("/api/v1/auth/login", "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(json::parse(bad.body)["error"]["msg"].get<std::string>().starts_with(prefix));
}

TEST_F(AuthRoutes, ModesInvitesAndTheSetupCode) {
  // max_uses NULL means no limit, so PLAIN2345 can serve two registrations below. OLD234567
  // expires one unit after time 0, long past for the running server.
  server->exec_sql(
      "INSERT INTO invites (code, created_at, max_uses, owner_setup) VALUES ('PLAIN2345', 0, NULL, 0);"
      "INSERT INTO invites (code, created_at, max_uses, owner_setup) VALUES ('ONCE23456', 0, 1, 0);"
      "INSERT INTO invites (code, created_at, expires_at, owner_setup) VALUES ('OLD234567', 0, 1, 0);"
      "INSERT INTO invites (code, created_at, role_id, owner_setup) "
      "  VALUES ('GUEST2345', 0, (SELECT id FROM roles WHERE name='Gast'), 0);");
  const std::string member_role = std::to_string(server->query_int("SELECT id FROM roles WHERE name='Mitglied'"));
  const std::string guest_role = std::to_string(server->query_int("SELECT id FROM roles WHERE name='Gast'"));
  const std::string admin_role = std::to_string(server->query_int("SELECT id FROM roles WHERE name='Administrator'"));
  // group_concat joins several role ids with commas, and coalesce turns an account without roles
  // into "". The "?" stands for a missing answer, so that it cannot be mistaken for no roles.
  auto roles_of = [&](const std::string& name) {
    return server->query_text("SELECT coalesce(group_concat(role_id), '') FROM user_roles WHERE user_id=" +
                              std::to_string(server->user_id(name)))
        .value_or("?");
  };
  auto sessions_of = [&](const std::string& name) {
    return server->query_int("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(server->user_id(name)));
  };
  const std::string only_invite = "Registrierung nur mit Einladung möglich";

  set_mode(RegistrationMode::Closed);
  // Three different refusals in closed mode show the order of the checks. Without an invite the
  // answer speaks of needing one, a valid invite is stopped by the mode, and an unknown code is
  // reported as invalid before the mode matters.
  expect_error(reg({{"username", "c1"}, {"password", "geheim123"}}), 403, "REGISTRATION_CLOSED", only_invite);
  expect_error(reg({{"username", "c2"}, {"password", "geheim123"}, {"invite", "PLAIN2345"}}), 403,
               "REGISTRATION_CLOSED", "Registrierung ist geschlossen");
  EXPECT_EQ(server->query_int("SELECT uses FROM invites WHERE code='PLAIN2345'"), 0);
  expect_error(reg({{"username", "c3"}, {"password", "geheim123"}, {"invite", "NOPE"}}), 400, "INVALID_INVITE",
               "Einladung ist ungültig");

  set_mode(RegistrationMode::Invite);
  // Null, an empty string and blanks all count as no invite, not as a wrong code.
  for (const json& blank : {json(nullptr), json(""), json("   ")}) {
    expect_error(reg({{"username", "i0"}, {"password", "geheim123"}, {"invite", blank}}), 403, "REGISTRATION_CLOSED",
                 only_invite);
  }
  // The code is trimmed and matched without regard to case.
  auto i1 = reg({{"username", "i1"}, {"password", "geheim123"}, {"invite", "  plain2345 "}});
  ASSERT_EQ(i1.status, 200) << i1.body;
  EXPECT_EQ(roles_of("i1"), member_role);
  EXPECT_EQ(server->query_int("SELECT uses FROM invites WHERE code='PLAIN2345'"), 1);
  ASSERT_EQ(reg({{"username", "i2"}, {"password", "geheim123"}, {"invite", "ONCE23456"}}).status, 200);
  // A used-up invite gives the same message as an expired one.
  expect_error(reg({{"username", "i3"}, {"password", "geheim123"}, {"invite", "ONCE23456"}}), 400, "INVALID_INVITE",
               "Einladung ist abgelaufen");
  expect_error(reg({{"username", "i4"}, {"password", "geheim123"}, {"invite", "OLD234567"}}), 400, "INVALID_INVITE",
               "Einladung ist abgelaufen");
  // The invite's role takes the place of the default role and is not added to it.
  ASSERT_EQ(reg({{"username", "i5"}, {"password", "geheim123"}, {"invite", "GUEST2345"}}).status, 200);
  EXPECT_EQ(roles_of("i5"), guest_role);

  set_mode(RegistrationMode::Approval);
  // An account that waits for approval exists as a user, but gets no token, session or role.
  auto p1 = reg({{"username", "p1"}, {"password", "geheim123"}, {"device", "pc"}});
  ASSERT_EQ(p1.status, 200) << p1.body;
  auto pj = json::parse(p1.body);
  EXPECT_EQ(pj["pending"], true);
  EXPECT_FALSE(pj.contains("token"));
  EXPECT_EQ(pj["user"]["status"], "pending");
  EXPECT_EQ(roles_of("p1"), "");
  EXPECT_EQ(sessions_of("p1"), 0);
  // An invite skips the wait: the same mode makes this account active at once.
  auto p2 = reg({{"username", "p2"}, {"password", "geheim123"}, {"invite", "PLAIN2345"}});
  EXPECT_EQ(json::parse(p2.body)["user"]["status"], "active");

  set_mode(RegistrationMode::Open);
  // A device name of 65 characters breaks the rule. The registration still succeeds, and the name
  // is stored empty.
  auto o1 = reg({{"username", "o1"}, {"password", "geheim123"}, {"device", std::string(65, 'd')}});
  ASSERT_EQ(o1.status, 200);
  EXPECT_EQ(roles_of("o1"), member_role);
  EXPECT_EQ(sessions_of("o1"), 1);
  EXPECT_EQ(server->query_text("SELECT device FROM sessions WHERE user_id=" + std::to_string(server->user_id("o1"))),
            "");
  // A pending registration is audited too, and the detail column is what marks it as pending.
  EXPECT_EQ(server->query_text("SELECT detail FROM audit_log WHERE target='user:" +
                               std::to_string(server->user_id("p1")) + "' AND action='user.register'"),
            "pending");

  // The owner setup code works under any mode, once, and removes its file.
  set_mode(RegistrationMode::Closed);
  const std::string code = server->setup_code();
  ASSERT_EQ(code.size(), 12u);
  auto owner = reg({{"username", "boss"}, {"password", "geheim123"}, {"invite", code}});
  ASSERT_EQ(owner.status, 200) << owner.body;
  auto oj = json::parse(owner.body);
  EXPECT_EQ(oj["user"]["is_owner"], true);
  EXPECT_EQ(roles_of("boss"), admin_role);
  EXPECT_FALSE(std::filesystem::exists(server->data_dir() / "setup-code.txt"));
  // The row is deleted on use. That is why the second attempt below is told the code is invalid,
  // where a spent invite such as ONCE23456 is called expired.
  EXPECT_EQ(server->query_int("SELECT count(*) FROM invites WHERE owner_setup=1"), 0);
  // The owner's registration is logged under an action of its own instead of user.register.
  EXPECT_EQ(server->query_text("SELECT action FROM audit_log WHERE target='user:" +
                               std::to_string(server->user_id("boss")) + "'"),
            "owner.setup");
  expect_error(reg({{"username", "boss2"}, {"password", "geheim123"}, {"invite", code}}), 400, "INVALID_INVITE",
               "Einladung ist ungültig");
  // The new account's token works at once, and the owner is in the snapshot.
  EXPECT_TRUE(server->state().snapshot()->owners.contains(server->user_id("boss")));
  auto me = server->request("GET", "/api/v1/avatars/" + std::to_string(server->user_id("boss")),
                            {"-H", bearer(oj["token"].get<std::string>())});
  // A 404 with an empty body means the bearer check let the request through to the avatar lookup,
  // because a refused token gives 401 with a JSON error. Other tests here use the same request as
  // a probe for a working token.
  EXPECT_EQ(me.status, 404);
  EXPECT_EQ(me.body, "");
}

TEST_F(AuthRoutes, CommittedAccountGetsItsTokenWhenTheSnapshotReloadFails) {
  set_mode(RegistrationMode::Open);
  // A role row the snapshot loader cannot read makes every reload fail.
  server->exec_sql("UPDATE roles SET permissions='kaputt' WHERE name='Gast'");
  // The user row is already committed when the reload fails. An error at this point would leave
  // the name taken and the client without a token, so the answer has to be a normal success.
  auto r = reg({{"username", "lucky"}, {"password", "geheim123"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto token = json::parse(r.body)["token"].get<std::string>();
  EXPECT_EQ(token.size(), 43u);
  // Puts a readable value back before the token is tried, so that the bearer check is tested with
  // the roles in order again.
  server->exec_sql("UPDATE roles SET permissions=195 WHERE name='Gast'");
  EXPECT_EQ(server->request("GET", "/api/v1/avatars/1", {"-H", bearer(token)}).status, 404);
}

// A registration puts the new member into the snapshot in place, without a reload, and
// announces it to every connection with the roles it was given: the same record and the
// same permissions a reload would give.
TEST_F(AuthRoutes, ANewMemberReachesTheOthersAndTheSnapshotWithoutAReload) {
  set_mode(RegistrationMode::Open);
  // This account is registered before the socket opens, so the first member.updated frame read
  // below should belong to neu1.
  const std::string token = server->register_user("wache");
  WsClient ws(server->port(), true);
  ASSERT_EQ(ws.auth(token)["ok"], true);
  server->exec_sql(
      "INSERT INTO invites (code, created_at, role_id, owner_setup) "
      "  VALUES ('GUEST2345', 0, (SELECT id FROM roles WHERE name='Gast'), 0);");
  // Builds the expected role list from the database and not from the snapshot under test. It is
  // sorted, so the frame must list its role ids in ascending order as well.
  auto stored_roles = [&](std::int64_t id) {
    json roles = json::array();
    for (const char* role : {"Administrator", "Mitglied", "Gast"}) {
      const auto role_id = server->query_int(std::string("SELECT id FROM roles WHERE name='") + role + "'");
      if (server->query_int("SELECT count(*) FROM user_roles WHERE user_id=" + std::to_string(id) +
                            " AND role_id=" + std::to_string(role_id)) > 0) {
        roles.push_back(role_id);
      }
    }
    std::vector<std::int64_t> sorted = roles.get<std::vector<std::int64_t>>();
    std::sort(sorted.begin(), sorted.end());
    return json(sorted);
  };

  // The first account gets the default role and the second gets Gast from its invite, so both ways
  // to a role are announced.
  const std::vector<json> bodies = {{{"username", "neu1"}, {"password", "geheim123"}},
                                    {{"username", "neu2"}, {"password", "geheim123"}, {"invite", "GUEST2345"}}};
  for (const json& body : bodies) {
    SCOPED_TRACE(body.dump());
    auto r = reg(body);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto id = server->user_id(body["username"]);
    // One frame is read for each registration, so a missing or doubled announcement would show up
    // as a wrong id in this pass or the next.
    const json frame = ws.event("member.updated");
    EXPECT_EQ(frame["d"]["id"], id);
    EXPECT_EQ(frame["d"]["username"], body["username"]);
    EXPECT_EQ(frame["d"]["roles"], stored_roles(id));
  }

  // This keeps hold of the snapshot from before the reload, so that it can be compared with the
  // freshly loaded one.
  const auto joined = server->state().snapshot();
  // The bound is a minimum of two, for neu1 and neu2. It is checked before reload_snapshot(),
  // since after a reload it would say nothing about how they came in.
  EXPECT_GE(joined->user_roles.joined_count(), 2u) << "the members came in without a reload";
  server->reload_snapshot();
  const auto loaded = server->state().snapshot();
  const auto channel = server->query_int("SELECT id FROM channels WHERE kind='text' ORDER BY id LIMIT 1");
  for (const char* name : {"wache", "neu1", "neu2"}) {
    SCOPED_TRACE(name);
    const auto id = server->user_id(name);
    const auto a = user_roles(*joined, id);
    const auto b = user_roles(*loaded, id);
    EXPECT_EQ(std::vector<std::int64_t>(a.begin(), a.end()), std::vector<std::int64_t>(b.begin(), b.end()));
    // Two empty lists would compare equal above, so this makes sure there was something to
    // compare.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(channel_permissions(*joined, id, channel), channel_permissions(*loaded, id, channel));
  }
}

TEST_F(AuthRoutes, LoginCases) {
  server->register_user("carla", "geheim123");
  server->register_user("penny", "geheim123");
  server->register_user("bert", "geheim123");
  server->register_user("dora", "geheim123");
  // The accounts are registered as active and changed directly in the database. No reload follows,
  // so login has to notice the new status without one.
  server->exec_sql("UPDATE users SET status='pending' WHERE username='penny';"
                   "UPDATE users SET status='banned' WHERE username='bert';"
                   "UPDATE users SET status='deleted' WHERE username='dora';");
  const std::string wrong = "Benutzername oder Passwort falsch";
  struct Case {
    json body;
    int status;
    std::string code, msg;
  };
  // A pending or banned status is revealed only to someone who knows the password: penny and bert
  // get 403 with the right one and the ordinary 401 with a wrong one. The deleted dora gets 401
  // even with the right password. A name of 65 bytes or a password of 257 also ends in the
  // ordinary 401, not in a validation error. Unlike the name, the password is not trimmed.
  const std::vector<Case> cases = {
      {{{"username", "  CARLA "}, {"password", "geheim123"}}, 200, "", ""},
      {json::array({"carla", "geheim123"}), 200, "", ""},
      {{{"username", "carla"}, {"password", "geheim123 "}}, 401, "INVALID_CREDENTIALS", wrong},
      {{{"username", "nobody"}, {"password", "geheim123"}}, 401, "INVALID_CREDENTIALS", wrong},
      {{{"username", std::string(65, 'c')}, {"password", "geheim123"}}, 401, "INVALID_CREDENTIALS", wrong},
      {{{"username", "carla"}, {"password", std::string(257, 'p')}}, 401, "INVALID_CREDENTIALS", wrong},
      {{{"username", "penny"}, {"password", "falsch123"}}, 401, "INVALID_CREDENTIALS", wrong},
      {{{"username", "penny"}, {"password", "geheim123"}}, 403, "ACCOUNT_PENDING", "Konto wartet auf Freischaltung"},
      {{{"username", "bert"}, {"password", "falsch123"}}, 401, "INVALID_CREDENTIALS", wrong},
      {{{"username", "bert"}, {"password", "geheim123"}}, 403, "ACCOUNT_BANNED", "Konto ist gesperrt"},
      {{{"username", "dora"}, {"password", "geheim123"}}, 401, "INVALID_CREDENTIALS", wrong},
      {{{"username", "carla"}, {"password", "geheim123"}, {"device", nullptr}}, 400, "BAD_REQUEST",
       "Ungültige Anfrage: invalid type: null, expected a string"},
      {{{"username", "carla"}}, 400, "BAD_REQUEST", "Ungültige Anfrage: missing field `password`"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because some bodies carry names or passwords far longer than that.
    SCOPED_TRACE(c.body.dump().substr(0, 80));
    auto r = login(c.body);
    if (c.status == 200) {
      ASSERT_EQ(r.status, 200) << r.body;
      auto j = json::parse(r.body);
      // The answer carries the stored name, also for the request that typed it as "  CARLA ".
      EXPECT_EQ(j["user"]["username"], "carla");
      EXPECT_EQ(j["token"].get<std::string>().size(), 43u);
    } else {
      expect_error(r, c.status, c.code, c.msg);
    }
  }
  // The same over HTTP/2.
  auto h2 = post("/api/v1/auth/login", json({{"username", "carla"}, {"password", "geheim123"}}).dump(), {"--http2"});
  EXPECT_EQ(h2.http_version, "2");
  EXPECT_EQ(h2.status, 200);
  // Unknown name and wrong password cannot be told apart by the answer.
  auto unknown = login({{"username", "nobody"}, {"password", "geheim123"}});
  auto badpw = login({{"username", "carla"}, {"password", "falsch123"}});
  EXPECT_EQ(unknown.status, badpw.status);
  EXPECT_EQ(unknown.body, badpw.body);
  // A 64-byte name with leading blanks passes the length check and is trimmed.
  auto padded = login({{"username", std::string(59, ' ') + "carla"}, {"password", "geheim123"}});
  // 59 blanks and the 5 letters of "carla" make the 64 bytes. The length is therefore measured
  // before trimming.
  EXPECT_EQ(padded.status, 200);
  // Devices: trimmed, or empty when they break the rule; every login is its own session.
  auto before = server->query_int("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(server->user_id("carla")));
  ASSERT_EQ(login({{"username", "carla"}, {"password", "geheim123"}, {"device", "  Handy  "}}).status, 200);
  // The tab inside the name breaks the rule. The login still succeeds and counts as a session,
  // which the sum of two below relies on.
  ASSERT_EQ(login({{"username", "carla"}, {"password", "geheim123"}, {"device", "a\tb"}}).status, 200);
  EXPECT_EQ(server->query_int("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(server->user_id("carla"))),
            before + 2);
  EXPECT_EQ(server->query_int("SELECT count(*) FROM sessions WHERE device='Handy'"), 1);
}

TEST_F(AuthRoutes, DeviceLink) {
  server->register_user("linda", "geheim123");
  server->register_user("paula", "geheim123");
  server->exec_sql("UPDATE users SET status='pending' WHERE username='paula'");
  const auto linda = server->user_id("linda");
  const auto paula = server->user_id("paula");
  // Puts a code straight into the server's table, as if a signed-in device had asked for one. The
  // lock is a temporary and is released at the end of the statement, before any request is sent.
  auto add = [&](const std::string& code, std::int64_t user, std::int64_t expires) {
    (*server->state().link_codes.lock())[code] = devices::PendingLink{user, expires};
  };
  auto link = [&](const json& body) { return post("/api/v1/auth/link", body.dump()); };
  const std::string bad = "Der Code ist ungültig oder abgelaufen";
  // 180000 ms is three minutes ahead, so these codes do not run out during the test.
  const std::int64_t later = now_ms() + 180000;

  add("ABCDEFGHJKLMNPQRSTUV", linda, later);
  auto ok = link({{"code", "  ABCDEFGHJKLMNPQRSTUV  "}, {"device", " Tablet "}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = json::parse(ok.body);
  EXPECT_EQ(j["user"]["id"], linda);
  // Linda already has a session from her registration, so the newest row is the one the link
  // created.
  EXPECT_EQ(server->query_text("SELECT device FROM sessions WHERE user_id=" + std::to_string(linda) +
                               " ORDER BY created_at DESC LIMIT 1"),
            "Tablet");
  EXPECT_EQ(server->request("GET", "/api/v1/avatars/1", {"-H", bearer(j["token"].get<std::string>())}).status, 404);
  // Single use.
  expect_error(link({{"code", "ABCDEFGHJKLMNPQRSTUV"}}), 401, "INVALID_CREDENTIALS", bad);

  // Link codes are matched exactly, in contrast to invite codes and user names, where case is
  // ignored.
  add("LOWERCASE2345678ABCD", linda, later);
  expect_error(link({{"code", "lowercase2345678abcd"}}), 401, "INVALID_CREDENTIALS", bad);

  // The clock stands at or past this moment when the request arrives, so the code has run out.
  add("EXPIRED23456789ABCDE", linda, now_ms());
  expect_error(link({{"code", "EXPIRED23456789ABCDE"}}), 401, "INVALID_CREDENTIALS", bad);

  add("LONGCODE23456789ABCD", linda, later);
  // 20 characters and 45 blanks make 65 bytes. Blanks around a code are normally trimmed, as the
  // first link shows, so the refusal comes from a length check made before that.
  expect_error(link({{"code", "LONGCODE23456789ABCD" + std::string(45, ' ')}}), 401, "INVALID_CREDENTIALS", bad);
  {
    // The overlong request never touched its code, while the expired one was removed by the
    // attempt to use it. The block ends the lock before the next add() and the next request, which
    // need the same table.
    auto codes = server->state().link_codes.lock();
    EXPECT_TRUE(codes->contains("LONGCODE23456789ABCD"));
    EXPECT_FALSE(codes->contains("EXPIRED23456789ABCDE"));
  }

  add("PENDING23456789ABCDE", paula, later);
  expect_error(link({{"code", "PENDING23456789ABCDE"}}), 401, "INVALID_CREDENTIALS", "Konto ist nicht aktiv");
  // The refused attempt above already used up the code, so the second one no longer gets as far as
  // the account's status.
  expect_error(link({{"code", "PENDING23456789ABCDE"}}), 401, "INVALID_CREDENTIALS", bad);

  // The code is valid but names a user id that does not exist, which gives a message of its own.
  add("GHOST23456789ABCDEFG", 999999, later);
  expect_error(link({{"code", "GHOST23456789ABCDEFG"}}), 401, "INVALID_CREDENTIALS", "Konto nicht gefunden");
  expect_error(link(json::array()), 400, "BAD_REQUEST",
               "Ungültige Anfrage: invalid length 0, expected struct LinkReq with 2 elements");
}

TEST_F(AuthRoutes, BearerParsingAndLogout) {
  const std::string token = server->register_user("tom", "geheim123");
  const std::string need = "Anmeldung erforderlich";
  const std::string invalid = "Sitzung ungültig oder abgelaufen";
  struct Case {
    std::vector<std::string> headers;
    std::string msg;  // "" = accepted
  };
  // The first group gets the answer for a missing login: no header, a scheme other than exactly
  // "Bearer", or a header with bytes outside ASCII. The second group has a readable bearer header
  // whose token matches no session. A second blank counts as part of the token, as does anything
  // after a tab. With two headers the first one decides.
  const std::vector<Case> cases = {
      {{}, need},
      {{"authorization: bearer " + token}, need},
      {{"authorization: Basic " + token}, need},
      {{"authorization: Bearer " + token + "\xc3\xa4"}, need},
      {{"authorization: Bearer  " + token}, invalid},
      {{"authorization: Bearer " + token + "\tx"}, invalid},
      {{"authorization: Bearer nonsense"}, invalid},
      {{"authorization: Bearer " + token}, ""},
      {{"authorization: Bearer " + token, "authorization: Bearer nonsense"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers.front());
    std::vector<std::string> args;
    for (const auto& h : c.headers) {
      args.push_back("-H");
      args.push_back(h);
    }
    auto r = server->request("GET", "/api/v1/avatars/1", args);
    if (c.msg.empty()) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "");
    } else {
      expect_error(r, 401, "UNAUTHORIZED", c.msg);
    }
  }
  // A banned account's session stops working at once.
  const std::string other = server->register_user("tina", "geheim123");
  server->exec_sql("UPDATE users SET status='banned' WHERE username='tina'");
  // The session came from a normal registration and nobody logged it out, so the changed status
  // alone must be enough to refuse it.
  expect_error(server->request("GET", "/api/v1/avatars/1", {"-H", bearer(other)}), 401, "UNAUTHORIZED", invalid);
  // Logout needs no valid session and ends the one it names.
  for (auto& r : {server->request("POST", "/api/v1/auth/logout"),
                  server->request("POST", "/api/v1/auth/logout", {"-H", "authorization: Bearer unknown"}),
                  server->request("POST", "/api/v1/auth/logout", {"-H", bearer(other)})}) {
    // The three requests were sent while the list was built, so these checks look at finished
    // answers. The last token belongs to a banned account and still gets the same answer.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
  }
  EXPECT_EQ(server->request("POST", "/api/v1/auth/logout", {"-H", bearer(token), "--http2"}).body, "{}");
  expect_error(server->request("GET", "/api/v1/avatars/1", {"-H", bearer(token)}), 401, "UNAUTHORIZED", invalid);
  // Logging out twice with one token gives the same answer as the first time.
  EXPECT_EQ(server->request("POST", "/api/v1/auth/logout", {"-H", bearer(token)}).body, "{}");
}

TEST(AuthLimits, TenPassTheEleventhIsRefused) {
  // The bucket holds ten requests and refills at six a minute, one every ten seconds. The ten
  // requests below must therefore finish within that time for the eleventh to be refused.
  ApiServer server(ApiServer::Options{.tls = true, .auth_burst = 10.0, .auth_per_min = 6.0});
  // curl's --interface option sets the source address, so one machine can appear as several
  // clients on the loopback network.
  auto attempt = [&](const std::string& path, const std::string& source) {
    return server.request("POST", path, {"--interface", source, "--data-binary", "not json"});
  };
  // Registration, login and link share one bucket per address; a refused body is still counted.
  for (int i = 0; i < 10; ++i) {
    // The paths take turns, which gives four registrations, three logins and three links. None of
    // them reaches ten alone, so the refusal that follows proves a shared count. Status 400 means
    // the limiter let the request through to the parser.
    const char* path = i % 3 == 0 ? "/api/v1/auth/register" : i % 3 == 1 ? "/api/v1/auth/login" : "/api/v1/auth/link";
    EXPECT_EQ(attempt(path, "127.0.0.2").status, 400) << i;
  }
  auto refused = attempt("/api/v1/auth/login", "127.0.0.2");
  expect_error(refused, 429, "RATE_LIMITED", "Zu viele Anfragen, bitte kurz warten");
  // Another address has its own bucket; logout is not limited.
  EXPECT_EQ(attempt("/api/v1/auth/login", "127.0.0.3").status, 400);
  EXPECT_EQ(server.request("POST", "/api/v1/auth/logout", {"--interface", "127.0.0.2"}).status, 200);
}

// Logins and device links of one account that run on while the account is removed: deleted by
// its member, or banned. Whatever the order in which the database takes the removal and the
// sessions, the account holds no session afterwards, and a login or link that started once the
// removal had committed is refused as for an account that is not active. (A login that got its
// session before the removal answers 200, and the removal takes its row: were a row written
// after the removal, it would still be there at the end, which the test looks for.)
class LoginRaces : public ::testing::Test {
 protected:
  // One client's answer, together with what is needed to judge it: a session is acceptable for a
  // request begun before the removal and wrong for one begun after it.
  struct Answer {
    bool after_removal = false;  // sent once the removal had committed
    bool link = false;
    unsigned status = 0;
    json body;
  };

  void SetUp() override {
    // The accounts of the rounds store a light Argon2 hash (the server verifies whatever
    // settings a stored hash names): many rounds stay quick, and the time between a login's
    // lookup and its session insert stays open all the same.
    std::array<std::uint8_t, 16> salt{};
    // A fixed salt is enough, since the hash serves just as a valid stored value for the shared
    // test password.
    salt.fill(7);
    std::string encoded(argon2_encodedlen(1, 1024, 1, salt.size(), 32, Argon2_id), '\0');
    ASSERT_EQ(argon2id_hash_encoded(1, 1024, 1, kPassword, std::strlen(kPassword), salt.data(), salt.size(), 32,
                                    encoded.data(), encoded.size()),
              ARGON2_OK);
    // argon2_encodedlen counts the closing zero byte, so the buffer is longer than the text.
    // Assigning from c_str() stops at that byte and keeps it out of the SQL built later.
    light_hash = encoded.c_str();
    // The owner sends one removal a round, and on a fast machine fifty rounds take less than a
    // second: its operation bucket is not what these tests are about.
    ApiServer::Options options;
    options.configure = [](config::Config& cfg) {
      cfg.limits.ops_per_sec = 1000;
      cfg.limits.ops_burst = 1000;
    };
    server = std::make_unique<ApiServer>(std::move(options));
    const std::string token = server->register_user("chefin", kPassword);
    // Ownership is set behind the server's back, so the snapshot is reloaded before the owner
    // connects and sends bans.
    server->exec_sql("UPDATE users SET is_owner=1 WHERE username='chefin'");
    server->reload_snapshot();
    owner = std::make_unique<WsClient>(server->port(), true);
    ASSERT_EQ(owner->auth(token)["ok"], true);
  }

  // Logins (and links on codes handed out on the spot) from a few clients, each going on until
  // `removed` is set; one login client and the link client then try once more. `removal` runs
  // meanwhile and returns once the removal has committed. Returns every answer.
  std::vector<Answer> race(std::int64_t user, const std::string& name, const std::function<void()>& removal) {
    // These are shared with the client threads by reference, so race() must join the threads
    // before it returns.
    std::atomic<bool> removed = false;
    std::atomic<int> answered = 0;
    std::mutex mutex;
    std::vector<Answer> answers;
    std::atomic<int> next_code = 0;
    auto client = [&](bool link, bool try_after) {
      for (;;) {
        Answer a;
        // Read before the request is built. True proves that the removal had committed before the
        // request began, while false proves nothing, as the removal may commit in between.
        // expect_answers() therefore accepts either outcome for false.
        a.after_removal = removed.load();
        if (a.after_removal && !try_after) return;
        a.link = link;
        std::string target = "/api/v1/auth/login";
        json body = {{"username", name}, {"password", kPassword}};
        // Codes are single use, so each link attempt needs a new one. The counter makes it unique,
        // and the entry goes directly into the server's table.
        if (link) {
          // A code made the way "device.link_create" makes one, for this account.
          std::string code = "RACE" + std::to_string(100000000 + next_code++);
          (*server->state().link_codes.lock())[code] = devices::PendingLink{user, now_ms() + 180000};
          target = "/api/v1/auth/link";
          body = {{"code", code}};
        }
        const ClientResult r =
            http_request("127.0.0.1", server->port(), true, boost::beast::http::verb::post, target, body.dump());
        // A transport failure is recorded and ends this client. The others go on, and the thread
        // can still be joined.
        if (!r.response) {
          ADD_FAILURE() << r.error;
          return;
        }
        a.status = r.response->result_int();
        // Parsing without exceptions matters here, because an exception that leaves a thread
        // function ends the whole program. A body that is not JSON becomes a discarded value and
        // fails the later comparison.
        a.body = json::parse(r.response->body(), nullptr, false);
        // Kept in a variable because the answer is moved into the list before the decision to
        // stop.
        const bool last = a.after_removal;
        {
          std::lock_guard lock(mutex);
          answers.push_back(std::move(a));
        }
        ++answered;
        if (last) return;
      }
    };
    std::vector<std::thread> clients;
    // Four clients log in, and the first of them tries again after the removal. With the link
    // client below, a round ends with one late login and one late link, besides the requests that
    // were under way.
    for (int i = 0; i < 4; ++i) clients.emplace_back(client, false, i == 0);
    clients.emplace_back(client, true, true);
    // The removal comes while logins are under way.
    EXPECT_TRUE(wait_until([&] { return answered.load() >= 2; }, 20s));
    // The callback must not return before the removal has committed. If it did, a login marked as
    // late could rightly get a session and the round would fail for no reason.
    removal();
    removed = true;
    // After the joins no thread touches the list any more, so it can be returned without the
    // mutex.
    for (auto& t : clients) t.join();
    return answers;
  }

  // The answers are a session for a login ordered before the removal, or the refusal given.
  void expect_answers(const std::vector<Answer>& answers, const json& login_refusal, unsigned login_status,
                      const std::string& name) {
    // A link is refused in the same words for a deleted and a banned account. The refusal of a
    // login differs between the two, so the caller passes it in.
    const json link_refusal = {{"error", {{"code", "INVALID_CREDENTIALS"}, {"msg", "Konto ist nicht aktiv"}}}};
    for (const Answer& a : answers) {
      SCOPED_TRACE(std::string(a.link ? "link" : "login") + (a.after_removal ? " after the removal" : ""));
      // A 200 that came after the removal does not enter this branch. It falls through to the
      // refusal checks and fails there.
      if (a.status == 200 && !a.after_removal) {
        EXPECT_EQ(a.body["token"].get<std::string>().size(), 43u);
        if (!a.link) EXPECT_EQ(a.body["user"]["username"], name);
        continue;
      }
      EXPECT_EQ(a.status, a.link ? 401u : login_status) << a.body.dump();
      EXPECT_EQ(a.body, a.link ? link_refusal : login_refusal);
    }
  }

  // An active account with the light hash; its id.
  std::int64_t add_account(const std::string& name) {
    // Writing the row directly stores the light hash, which a normal registration would not use.
    // The name is pasted into the SQL, so it must contain no quote.
    server->exec_sql("INSERT INTO users (username, password_hash, status, created_at) VALUES ('" + name + "', '" +
                     light_hash + "', 'active', 0)");
    // The insert went past the server, so its snapshot does not know the account until it is
    // reloaded.
    server->reload_snapshot();
    return server->user_id(name);
  }
  std::string login_token(const std::string& name) {
    const ClientResult r = http_request("127.0.0.1", server->port(), true, boost::beast::http::verb::post,
                                        "/api/v1/auth/login", json({{"username", name}, {"password", kPassword}}).dump());
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value. The
    // exception ends the test that called it.
    if (!r.response || r.response->result_int() != 200) throw std::runtime_error("login failed: " + r.error);
    return json::parse(r.response->body())["token"].get<std::string>();
  }

  static constexpr const char* kPassword = "geheim123";
  std::string light_hash;
  std::unique_ptr<ApiServer> server;
  // Declared after server and thus destroyed first, so the client goes away while its server still
  // exists.
  std::unique_ptr<WsClient> owner;
};

TEST_F(LoginRaces, AnAccountThatDeletesItselfKeepsNoSession) {
  // A deleted account is refused exactly like a name that never existed.
  const json refusal = {{"error", {{"code", "INVALID_CREDENTIALS"}, {"msg", "Benutzername oder Passwort falsch"}}}};
  // Fewer rounds than for the ban: a login of a name that is gone costs a check against the
  // full-strength dummy hash.
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "weg" + std::to_string(round);
    const std::int64_t user = add_account(name);
    // The member's own connection logs in before the race starts, so that session also has to be
    // gone at the end of the round.
    WsClient member(server->port(), true);
    ASSERT_EQ(member.auth(login_token(name))["ok"], true);
    const auto answers = race(user, name, [&] {
      member.send(json({{"id", 7}, {"op", "user.delete_account"}, {"d", {{"password", kPassword}}}}).dump());
      // The close comes after the erase has committed.
      WsEvent e;
      // Replies and events may arrive before the close, so text frames are skipped. A timeout or
      // another kind of event also ends the loop, and the check below then reports it.
      do {
        e = member.next(20s);
      } while (e.kind == WsEvent::Kind::Text);
      EXPECT_EQ(e.kind, WsEvent::Kind::Closed) << describe(e);
      EXPECT_EQ(e.reason, "account deleted");
    });
    // The main check of the round. It runs after the clients have been joined, so a session row
    // written late by any of them would be counted.
    EXPECT_EQ(server->query_int("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(user)), 0);
    EXPECT_EQ(server->query_text("SELECT status FROM users WHERE id=" + std::to_string(user)), "deleted");
    expect_answers(answers, refusal, 401, name);
    // One failed round is enough to diagnose the fault, and further rounds would just repeat the
    // output.
    if (HasFailure()) break;
  }
}

TEST_F(LoginRaces, ABannedAccountKeepsNoSession) {
  const json refusal = {{"error", {{"code", "ACCOUNT_BANNED"}, {"msg", "Konto ist gesperrt"}}}};
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "bann" + std::to_string(round);
    const std::int64_t user = add_account(name);
    const auto answers = race(user, name, [&] {
      // The owner's connection lasts for all rounds, so each ban has its own id: 1000 in the first
      // round and 1049 in the last. A reply can then be matched to its round.
      const std::uint64_t id = 1000 + static_cast<std::uint64_t>(round);
      owner->send(json({{"id", id}, {"op", "member.ban"}, {"d", {{"user_id", user}}}}).dump());
      // Waiting for the reply is what lets race() treat the ban as committed once this callback
      // returns.
      const json reply = owner->reply(id, 20s);
      EXPECT_EQ(reply["ok"], true) << reply.dump();
    });
    EXPECT_EQ(server->query_int("SELECT count(*) FROM sessions WHERE user_id=" + std::to_string(user)), 0);
    EXPECT_EQ(server->query_text("SELECT status FROM users WHERE id=" + std::to_string(user)), "banned");
    // The clients send the right password, so a late login learns of the ban with 403, while a
    // late link still gets 401.
    expect_answers(answers, refusal, 403, name);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace korvo::test
