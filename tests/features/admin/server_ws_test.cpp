// Invites, server settings, statistics, the log view and the audit list end to end.
#include <cctype>

#include "base/log/log.hpp"
#include "base/time.hpp"
#include "features/admin/admin_ws_fixture.hpp"
#include "features/admin/proc_stats.hpp"
#include "features/admin/server.hpp"

namespace korvo::admin::test {
namespace {

class ServerPages : public AdminOverWebSocket {};

TEST_F(ServerPages, InviteLimitsAndReply) {
  Member owner = sign_in("chefin", {}, true);
  const std::int64_t inviter_role = make_role("Einlader", 0x400, 25);
  Member inviter = sign_in("einlader", {inviter_role});
  const std::int64_t granter_role = make_role("Vergeber", 0x400 | 0x1000 | 0x1, 25);
  Member granter = sign_in("vergeber", {granter_role});
  const std::int64_t low = make_role("Niedrig", 0x1, 24);
  const std::int64_t rich = make_role("Reich", 0x2000, 24);
  const std::int64_t at_rank = make_role("Gleich", 0, 25);
  struct Case {
    Member* who;
    json d;
    std::string want;  // "" = created
  };
  const Case cases[] = {
      {&inviter, {{"max_uses", 10000}}, ""},
      {&inviter, {{"max_uses", 10001}}, "VALIDATION: Maximal 10000 Nutzungen"},
      {&inviter, {{"max_uses", 20000}, {"expires_hours", 0}}, "VALIDATION: Maximal 10000 Nutzungen"},
      {&inviter, {{"expires_hours", 8760}}, ""},
      {&inviter, {{"expires_hours", 8761}}, "VALIDATION: Gültigkeit: 1 Stunde bis 1 Jahr"},
      {&inviter, {{"expires_hours", -1}}, "VALIDATION: Gültigkeit: 1 Stunde bis 1 Jahr"},
      {&inviter, {{"expires_hours", 0}}, "PERMISSION_DENIED: Keine Berechtigung"},
      {&inviter, {{"role_id", low}}, "PERMISSION_DENIED: Keine Berechtigung"},
      {&granter, {{"role_id", low}}, ""},
      {&granter, {{"role_id", at_rank}}, "PERMISSION_DENIED: Keine Berechtigung"},
      {&granter, {{"role_id", rich}}, "PERMISSION_DENIED: Du kannst keine Rechte vergeben, die du selbst nicht hast"},
      {&granter, {{"role_id", 9999}}, "NOT_FOUND: Rolle nicht gefunden"},
      {&owner, {{"expires_hours", 0}, {"role_id", rich}}, ""},
  };
  for (const Case& c : cases) {
    const json reply = request(*c.who, "invite.create", c.d);
    if (c.want.empty()) {
      EXPECT_EQ(reply.value("ok", false), true) << c.d.dump() << reply.dump();
    } else {
      EXPECT_EQ(err(reply), c.want) << c.d.dump();
    }
  }

  const std::int64_t before = now_ms();
  const json d = ok(request(inviter, "invite.create", {{"max_uses", -5}}));
  EXPECT_EQ(d["code"].get<std::string>().size(), 8u);
  EXPECT_EQ(d["code"].get<std::string>().find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);
  EXPECT_TRUE(d["max_uses"].is_null());
  EXPECT_TRUE(d["role_id"].is_null());
  EXPECT_GE(d["expires_at"].get<std::int64_t>(), before + 168LL * 3600000);
  EXPECT_EQ(d["link"], (json{{"fingerprint", nullptr}, {"host", ""}, {"port", state().config.port}, {"tls", true}}));
  EXPECT_TRUE(has_audit("invite.create", "invite:" + d["code"].get<std::string>() + " ")) << audit_of("invite.create");
}

TEST_F(ServerPages, InviteListAndDelete) {
  Member owner = sign_in("chefin", {}, true);
  const std::int64_t inviter_role = make_role("Einlader", 0x400, 25);
  Member inviter = sign_in("einlader", {inviter_role});
  Member member = sign_in("mitglied");
  env_->exec("INSERT INTO invites (code, created_at, owner_setup) VALUES ('SETUPSET', 1, 1)");
  const std::string mine = ok(request(inviter, "invite.create", json::object()))["code"];
  const std::string theirs = ok(request(owner, "invite.create", json::object()))["code"];
  const json list = ok(request(inviter, "invite.list"));
  ASSERT_EQ(list["invites"].size(), 2u);
  EXPECT_TRUE(list["invites"][0].dump().starts_with(R"({"code")")) << list["invites"][0].dump();
  for (const json& i : list["invites"]) EXPECT_NE(i["code"], "SETUPSET");
  EXPECT_TRUE(list.contains("link"));
  EXPECT_EQ(err(request(member, "invite.list")), "PERMISSION_DENIED: Keine Berechtigung");

  EXPECT_EQ(err(request(inviter, "invite.delete", {{"code", "SETUPSET"}})), "NOT_FOUND: Einladung nicht gefunden");
  std::string lower = mine;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(err(request(inviter, "invite.delete", {{"code", lower}})), "NOT_FOUND: Einladung nicht gefunden");
  EXPECT_EQ(err(request(inviter, "invite.delete", {{"code", theirs}})), "PERMISSION_DENIED: Keine Berechtigung");
  EXPECT_EQ(ok(request(inviter, "invite.delete", {{"code", mine}})), json::object());
  EXPECT_EQ(ok(request(owner, "invite.delete", {{"code", theirs}})), json::object());
  EXPECT_TRUE(has_audit("invite.delete", "invite:" + theirs + " ")) << audit_of("invite.delete");
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM invites WHERE owner_setup=0"), 0);
  EXPECT_EQ(env_->query_int("SELECT count(*) FROM invites WHERE code='SETUPSET'"), 1);
}

TEST_F(ServerPages, SettingsRangesAndAnnouncement) {
  Member owner = sign_in("chefin", {}, true);
  Member member = sign_in("mitglied");
  const json view = ok(request(owner, "server.settings"));
  EXPECT_EQ(view["config"]["bind"], "127.0.0.1");
  EXPECT_EQ(view["config"]["exposed"], false);
  EXPECT_TRUE(view["config"].dump().starts_with(R"({"bind")")) << view["config"].dump();
  EXPECT_EQ(view["settings"]["registration_mode"], "invite");
  EXPECT_EQ(err(request(member, "server.settings")), "PERMISSION_DENIED: Keine Berechtigung");

  struct Case {
    std::string d;
    std::string want;  // "" = accepted
  };
  const Case cases[] = {
      {R"({"max_upload_mb":0})", "VALIDATION: Upload-Limit: 1 bis 2048 MB"},
      {R"({"max_upload_mb":2049})", "VALIDATION: Upload-Limit: 1 bis 2048 MB"},
      {R"({"max_upload_mb":2048})", ""},
      {R"({"max_upload_mb":-1})", "BAD_REQUEST: Ungültige Anfrage: invalid value: integer `-1`, expected u32"},
      {R"({"max_storage_mb":0})", "VALIDATION: Speicherlimit ungültig"},
      {R"({"max_storage_mb":1000001})", "VALIDATION: Speicherlimit ungültig"},
      {R"({"max_storage_mb":1000000})", ""},
      {R"({"retention_days":36501})", "VALIDATION: Aufbewahrung: höchstens 36500 Tage"},
      {R"({"retention_days":36500})", ""},
      {R"({"registration_mode":"Open"})",
       "BAD_REQUEST: Ungültige Anfrage: unknown variant `Open`, expected one of `closed`, `invite`, `approval`, "
       "`open`"},
      {R"({"registration_mode":{"open":null}})", ""},
      {R"({"registration_mode":null})", ""},
      {R"({"name":"   "})", "VALIDATION: Servername: darf nicht leer sein"},
      {R"({"name":"","max_upload_mb":0})", "VALIDATION: Servername: darf nicht leer sein"},
      {R"({"name":"  Mein Server  ","max_upload_mb":0})", "VALIDATION: Upload-Limit: 1 bis 2048 MB"},
      {R"({"description":"Zeile 1\r\nZeile 2"})", ""},
  };
  for (const Case& c : cases) {
    const json reply = request_raw(owner, "server.update", c.d);
    if (c.want.empty()) {
      EXPECT_EQ(reply.value("ok", false), true) << c.d << reply.dump();
    } else {
      EXPECT_EQ(err(reply), c.want) << c.d;
    }
  }
  const json now = ok(request(owner, "server.update", json::object()));
  EXPECT_EQ(now["name"], "Korvo-Server");  // the refused name change left nothing behind
  EXPECT_EQ(now["registration_mode"], "open");
  EXPECT_EQ(now["description"], "Zeile 1\nZeile 2");
  EXPECT_EQ(now["max_upload_mb"], 2048);
  EXPECT_EQ(now["retention_days"], 36500);
  EXPECT_TRUE(now.dump().starts_with(R"({"description":)")) << now.dump();
  EXPECT_TRUE(has_audit("server.update", "server registration:Open uploads:true")) << audit_of("server.update");
  EXPECT_EQ(state().settings().max_storage_mb, 1000000u);
  EXPECT_EQ(err(request_raw(member, "server.update", R"({"max_upload_mb":"x"})")).substr(0, 11), "BAD_REQUEST");
  EXPECT_EQ(err(request(member, "server.update", json::object())), "PERMISSION_DENIED: Keine Berechtigung");

  const json announced = member.ws->event("server.updated")["d"];
  EXPECT_EQ(announced["version"], "1.0.2");
  EXPECT_FALSE(announced.contains("max_storage_mb"));
}

TEST_F(ServerPages, StatisticsShape) {
  Member owner = sign_in("chefin", {}, true);
  Member second{owner.id, owner.name, owner.token, nullptr};
  connect(second);
  const std::int64_t auditor_role = make_role("Prüfer", 0x4000, 5);
  Member auditor = sign_in("pruefer", {auditor_role});
  Member member = sign_in("mitglied");
  EXPECT_EQ(err(request(member, "server.stats")), "PERMISSION_DENIED: Keine Berechtigung");

  const json first = ok(request(auditor, "server.stats", "kein objekt"));
  EXPECT_TRUE(first["cpu_percent"].is_null());
  EXPECT_EQ(first["connections"], 4);
  EXPECT_EQ(first["online_users"], 3);
  EXPECT_EQ(first["version"], "1.0.2");
  EXPECT_EQ(first["uploads_bytes"], 0);
  EXPECT_EQ(first["messages"], 0);
  EXPECT_EQ(first["voice_participants"], 0);
  EXPECT_GT(first["memory_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(first["db_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GE(first["uptime_secs"].get<std::int64_t>(), 0);
  EXPECT_TRUE(first.dump().starts_with(R"({"connections":)")) << first.dump();

  const json second_call = ok(request(owner, "server.stats"));
  ASSERT_TRUE(second_call["cpu_percent"].is_number()) << second_call.dump();
  const double pct = second_call["cpu_percent"];
  EXPECT_GE(pct, 0.0);
  EXPECT_DOUBLE_EQ(pct, round_one_decimal(pct));
}

TEST(ProcStats, ParsesTheProcFiles) {
  // A command name with blanks and parentheses; utime 150 and stime 50 ticks at 100 per second.
  const std::string stat = "42 (a b) c) S 1 1 1 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 4 0 100 1000 200\n";
  EXPECT_EQ(cpu_time_us_from_stat(stat, 100), 2000000u);
  EXPECT_FALSE(cpu_time_us_from_stat("garbage", 100));
  EXPECT_EQ(resident_bytes_from_status("Name:\tx\nVmRSS:\t    2048 kB\nThreads:\t4\n"), 2048u * 1024);
  EXPECT_FALSE(resident_bytes_from_status("Name:\tx\n"));
  EXPECT_TRUE(process_cpu_time_us());
  EXPECT_GE(processor_count(), 1u);
  EXPECT_DOUBLE_EQ(round_one_decimal(12.25), 12.3);
  EXPECT_DOUBLE_EQ(round_one_decimal(0.04), 0.0);
}

TEST(LogLevelFilter, Forms) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"error", 1},
      {"WARN", 2},
      {"Warn", 2},
      {"2", 2},
      {"+2", 2},
      {"02", 2},
      {"5", 5},
      {"trace", 5},
      {"warning", std::nullopt},
      {"off", std::nullopt},
      {"0", std::nullopt},
      {"6", std::nullopt},
      {" 2", std::nullopt},
      {"++2", std::nullopt},
      {"-2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(log_level_filter(in), want) << in;
}

TEST_F(ServerPages, LogViewFiltersAndLimits) {
  Member owner = sign_in("chefin", {}, true);
  const std::int64_t auditor_role = make_role("Prüfer", 0x4000, 5);
  Member auditor = sign_in("pruefer", {auditor_role});
  auto& buffer = log::LogBuffer::instance();
  buffer.clear_for_tests();
  for (int i = 0; i < 1000; ++i) {
    buffer.push(log::LogRecord{i % 2 == 0 ? "WARN" : "INFO", "t", "m" + std::to_string(i), i});
  }
  buffer.push(log::LogRecord{"ERROR", "t", "last", 1000});

  EXPECT_EQ(err(request(auditor, "server.logs", json::object())), "PERMISSION_DENIED: Keine Berechtigung");
  EXPECT_EQ(err(request_raw(owner, "server.logs", "null")).substr(0, 11), "BAD_REQUEST");
  EXPECT_EQ(ok(request(owner, "server.logs", json::object())).size(), 300u);
  EXPECT_EQ(ok(request(owner, "server.logs", {{"limit", 5000}})).size(), 1000u);
  EXPECT_EQ(ok(request(owner, "server.logs", {{"limit", 0}})), json::array());
  const json warn = ok(request(owner, "server.logs", {{"limit", 3}, {"level", "+2"}}));
  ASSERT_EQ(warn.size(), 3u);
  EXPECT_EQ(warn[2]["message"], "last");
  EXPECT_EQ(warn[1]["level"], "WARN");
  EXPECT_EQ(warn[1]["message"], "m998");
  EXPECT_EQ(warn[0]["message"], "m996");
  EXPECT_TRUE(warn[0].dump().starts_with(R"({"level")")) << warn[0].dump();
  EXPECT_EQ(ok(request(owner, "server.logs", {{"limit", 2}, {"level", "warning"}}))[0]["message"], "m999");
  EXPECT_EQ(ok(request(owner, "server.logs", {{"level", "error"}})).size(), 1u);
}

TEST_F(ServerPages, AuditPaging) {
  const std::int64_t auditor_role = make_role("Prüfer", 0x4000, 5);
  Member auditor = sign_in("pruefer", {auditor_role});
  Member member = sign_in("mitglied");
  env_->exec("DELETE FROM audit_log");
  std::string values;
  for (int i = 1; i <= 250; ++i) {
    if (!values.empty()) values += ",";
    values += "(" + std::to_string(i) + ", " + std::to_string(i) + ", " + (i == 1 ? "NULL" : "7") + ", 'a', 't', 'd')";
  }
  env_->exec("INSERT INTO audit_log (id, ts, actor_id, action, target, detail) VALUES " + values);

  EXPECT_EQ(err(request(member, "audit.list", json::object())), "PERMISSION_DENIED: Keine Berechtigung");
  std::vector<std::int64_t> sizes;
  std::optional<std::int64_t> before;
  json last;
  for (;;) {
    json d = json::object();
    if (before) d["before"] = *before;
    last = ok(request(auditor, "audit.list", d));
    sizes.push_back(static_cast<std::int64_t>(last.size()));
    if (last.size() < 100) break;
    before = last.back()["id"].get<std::int64_t>();
  }
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{100, 100, 50}));
  EXPECT_EQ(last.back()["id"], 1);
  EXPECT_TRUE(last.back()["actor_id"].is_null());
  EXPECT_TRUE(last.back().dump().starts_with(R"({"action":)")) << last.back().dump();
  EXPECT_EQ(ok(request(auditor, "audit.list", {{"before", 1}})), json::array());
  EXPECT_EQ(ok(request(auditor, "audit.list", {{"before", nullptr}}))[0]["id"], 250);
}

}  // namespace
}  // namespace korvo::admin::test
