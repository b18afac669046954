#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "config/config.hpp"
#include "config/temp_dir.hpp"

namespace korvo::config {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(ConfigValidate, DefaultsPass) { EXPECT_TRUE(validate(Config{}).empty()); }

TEST(ConfigValidate, EachRuleWithItsEdges) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::vector<std::string> messages;
  };
  const std::string bind_x = "bind: 'x' ist keine gültige IP-Adresse";
  const std::string udp = "media.udp_port: darf nicht 0 sein";
  const std::string relay_ip = "media.relay_ip: keine gültige IP-Adresse";
  const std::string range = "media.relay_port_min/max: ungültiger Portbereich";
  const std::string ice = "media.ice_servers: URLs müssen mit stun:, turn: oder turns: beginnen";
  const std::string voice = "media.max_voice_participants: erlaubt sind 1 bis 50";
  const std::string conns = "limits: Verbindungslimits müssen größer als 0 sein";
  const std::string days = "limits.session_days: erlaubt sind 1 bis 365";
  const std::string level = "log.level: erlaubt sind error, warn, info, debug, trace";
  auto ice_entry = [](std::vector<std::string> urls) { return IceServer{std::move(urls), std::nullopt, std::nullopt}; };

  const Case cases[] = {
      {"bind x", [](Config& c) { c.bind = "x"; }, {bind_x}},
      {"bind localhost", [](Config& c) { c.bind = "localhost"; }, {"bind: 'localhost' ist keine gültige IP-Adresse"}},
      {"bind empty", [](Config& c) { c.bind = ""; }, {"bind: '' ist keine gültige IP-Adresse"}},
      {"bind with port", [](Config& c) { c.bind = "127.0.0.1:7878"; },
       {"bind: '127.0.0.1:7878' ist keine gültige IP-Adresse"}},
      {"bind in brackets", [](Config& c) { c.bind = "[::1]"; }, {"bind: '[::1]' ist keine gültige IP-Adresse"}},
      {"bind leading zero", [](Config& c) { c.bind = "010.0.0.1"; }, {"bind: '010.0.0.1' ist keine gültige IP-Adresse"}},
      {"bind with zone", [](Config& c) { c.bind = "fe80::1%eth0"; },
       {"bind: 'fe80::1%eth0' ist keine gültige IP-Adresse"}},
      {"bind with blank", [](Config& c) { c.bind = " 127.0.0.1"; },
       {"bind: ' 127.0.0.1' ist keine gültige IP-Adresse"}},
      {"bind 0.0.0.0", [](Config& c) { c.bind = "0.0.0.0"; }, {}},
      {"bind ::", [](Config& c) { c.bind = "::"; }, {}},
      {"bind v4-mapped", [](Config& c) { c.bind = "::ffff:10.0.0.1"; }, {}},
      {"port 0", [](Config& c) { c.port = 0; }, {"port: darf nicht 0 sein"}},
      {"only cert_path", [](Config& c) { c.tls.cert_path = "c.pem"; },
       {"tls: cert_path und key_path müssen gemeinsam gesetzt werden"}},
      {"only key_path with TLS off",
       [](Config& c) {
         c.tls.enabled = false;
         c.tls.key_path = "k.pem";
       },
       {"tls: cert_path und key_path müssen gemeinsam gesetzt werden"}},
      {"both paths", [](Config& c) { c.tls.cert_path = "c.pem", c.tls.key_path = "k.pem"; }, {}},
      {"udp 0 with STUN", [](Config& c) { c.media.udp_port = 0; }, {udp}},
      {"udp 0 with TURN only",
       [](Config& c) {
         c.media.stun_enabled = false;
         c.media.turn_enabled = true;
         c.media.udp_port = 0;
       },
       {udp}},
      {"udp 0 with both off",
       [](Config& c) {
         c.media.stun_enabled = false;
         c.media.udp_port = 0;
       },
       {}},
      {"relay ip bad with TURN",
       [](Config& c) {
         c.media.turn_enabled = true;
         c.media.relay_ip = "relay.example.org";
       },
       {relay_ip}},
      {"relay ip empty with TURN", [](Config& c) { c.media.turn_enabled = true; }, {}},
      {"relay ip v6 with TURN",
       [](Config& c) {
         c.media.turn_enabled = true;
         c.media.relay_ip = "2001:db8::1";
       },
       {}},
      {"relay ip bad with TURN off", [](Config& c) { c.media.relay_ip = "nonsense"; }, {}},
      {"relay range of one port",
       [](Config& c) {
         c.media.turn_enabled = true;
         c.media.relay_port_min = c.media.relay_port_max = 50000;
       },
       {}},
      {"relay range min 0",
       [](Config& c) {
         c.media.turn_enabled = true;
         c.media.relay_port_min = 0;
       },
       {range}},
      {"relay range reversed",
       [](Config& c) {
         c.media.turn_enabled = true;
         c.media.relay_port_min = 50001;
         c.media.relay_port_max = 50000;
       },
       {range}},
      {"relay range reversed with TURN off",
       [](Config& c) {
         c.media.relay_port_min = 0;
         c.media.relay_port_max = 0;
       },
       {}},
      {"ice bare prefixes", [&](Config& c) { c.media.ice_servers = {ice_entry({"stun:", "turn:", "turns:"})}; }, {}},
      {"ice upper case", [&](Config& c) { c.media.ice_servers = {ice_entry({"STUN:x"})}; }, {ice}},
      {"ice stuns", [&](Config& c) { c.media.ice_servers = {ice_entry({"stuns:x"})}; }, {ice}},
      {"ice empty urls", [&](Config& c) { c.media.ice_servers = {ice_entry({})}; }, {ice}},
      {"ice one bad url among good", [&](Config& c) { c.media.ice_servers = {ice_entry({"stun:a", "http://b"})}; },
       {ice}},
      {"ice two bad entries",
       [&](Config& c) { c.media.ice_servers = {ice_entry({"x"}), ice_entry({"stun:ok"}), ice_entry({"y"})}; },
       {ice, ice}},
      {"voice 1", [](Config& c) { c.media.max_voice_participants = 1; }, {}},
      {"voice 50", [](Config& c) { c.media.max_voice_participants = 50; }, {}},
      {"voice 0", [](Config& c) { c.media.max_voice_participants = 0; }, {voice}},
      {"voice 51", [](Config& c) { c.media.max_voice_participants = 51; }, {voice}},
      {"connections 0", [](Config& c) { c.limits.max_connections = 0; }, {conns}},
      {"per ip 0", [](Config& c) { c.limits.max_connections_per_ip = 0; }, {conns}},
      {"both connection limits 0",
       [](Config& c) {
         c.limits.max_connections = 0;
         c.limits.max_connections_per_ip = 0;
       },
       {conns}},
      {"per ip above total", [](Config& c) { c.limits.max_connections_per_ip = 1000; }, {}},
      {"ops_per_sec 0", [](Config& c) { c.limits.ops_per_sec = 0.0; }, {"limits.ops_per_sec: muss größer als 0 sein"}},
      {"ops_per_sec -1", [](Config& c) { c.limits.ops_per_sec = -1.0; }, {"limits.ops_per_sec: muss größer als 0 sein"}},
      {"ops_per_sec inf", [](Config& c) { c.limits.ops_per_sec = kInf; }, {"limits.ops_per_sec: muss größer als 0 sein"}},
      {"ops_per_sec nan", [](Config& c) { c.limits.ops_per_sec = kNan; }, {"limits.ops_per_sec: muss größer als 0 sein"}},
      {"ops_per_sec tiny", [](Config& c) { c.limits.ops_per_sec = 1e-300; }, {}},
      {"every rate bad",
       [](Config& c) {
         c.limits.ops_per_sec = 0;
         c.limits.ops_burst = -kInf;
         c.limits.messages_per_sec = kNan;
         c.limits.messages_burst = -0.0;
         c.limits.auth_per_min = -5;
         c.limits.auth_burst = 0;
       },
       {"limits.ops_per_sec: muss größer als 0 sein", "limits.ops_burst: muss größer als 0 sein",
        "limits.messages_per_sec: muss größer als 0 sein", "limits.messages_burst: muss größer als 0 sein",
        "limits.auth_per_min: muss größer als 0 sein", "limits.auth_burst: muss größer als 0 sein"}},
      {"session days 1", [](Config& c) { c.limits.session_days = 1; }, {}},
      {"session days 365", [](Config& c) { c.limits.session_days = 365; }, {}},
      {"session days 0", [](Config& c) { c.limits.session_days = 0; }, {days}},
      {"session days 366", [](Config& c) { c.limits.session_days = 366; }, {days}},
      {"level INFO", [](Config& c) { c.log.level = "INFO"; }, {level}},
      {"level with blank", [](Config& c) { c.log.level = " info"; }, {level}},
      {"level trace", [](Config& c) { c.log.level = "trace"; }, {}},
      {"unchecked keys",
       [](Config& c) {
         c.public_host = "not a host at all";
         c.log.max_files = 0;
         c.tls.enabled = false;
         c.media.udp_port = c.port;
       },
       {}},
      {"every rule in order",
       [&](Config& c) {
         c.bind = "x";
         c.port = 0;
         c.tls.cert_path = "c";
         c.media.turn_enabled = true;
         c.media.udp_port = 0;
         c.media.relay_ip = "y";
         c.media.relay_port_min = 0;
         c.media.ice_servers = {ice_entry({})};
         c.media.max_voice_participants = 0;
         c.limits.max_connections = 0;
         c.limits.auth_burst = 0;
         c.limits.session_days = 0;
         c.log.level = "";
       },
       {bind_x, "port: darf nicht 0 sein", "tls: cert_path und key_path müssen gemeinsam gesetzt werden", udp, relay_ip,
        range, ice, voice, conns, "limits.auth_burst: muss größer als 0 sein", days, level}},
  };
  for (const auto& c : cases) {
    Config cfg;
    c.change(cfg);
    EXPECT_EQ(validate(cfg), c.messages) << c.name;
  }
}

TEST(ConfigValidate, IpAddressForms) {
  const char* good[] = {"0.0.0.0",         "255.255.255.255", "127.0.0.1", "::",         "::1",
                        "1::",             "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
                        "FE80::aB:0001",   "::ffff:10.0.0.1", "1:2:3:4:5:6:1.2.3.4", "64:ff9b::192.0.2.33"};
  const char* bad[] = {"",           "1.2.3",          "1.2.3.4.5",        "256.0.0.1",         "01.2.3.4",
                       "1.2.3.04",   "1.2.3.4 ",       "::1 ",             ":1",                "1:",
                       "1:::2",      "1::2::3",        "12345::",          "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::",
                       "1.2.3.4::",  "::1.2.3",        "::ffff:010.0.0.1", "g::",               "[::1]",
                       "::1%lo",     "1:2:3:4:5:6:7:1.2.3.4", "localhost", "1.2.3.4/24",        "+1.2.3.4"};
  for (const char* s : good) EXPECT_TRUE(is_ip_address(s)) << s;
  for (const char* s : bad) EXPECT_FALSE(is_ip_address(s)) << s;
}

TEST(ConfigError, DisplayTexts) {
  EXPECT_EQ((ConfigError{ConfigError::Kind::Io, "Permission denied (os error 13)", {}}).display(),
            "Konfigurationsdatei konnte nicht gelesen werden: Permission denied (os error 13)");
  EXPECT_EQ((ConfigError{ConfigError::Kind::Parse, "broken\n", {}}).display(),
            "Konfigurationsdatei ist beschädigt: broken\n");
  EXPECT_EQ((ConfigError{ConfigError::Kind::Invalid, "", {"a: x"}}).display(), "Ungültige Konfiguration: a: x");
  EXPECT_EQ((ConfigError{ConfigError::Kind::Invalid, "", {"a: x", "b: y", "c: z"}}).display(),
            "Ungültige Konfiguration: a: x; b: y; c: z");
}

// ---- loading ----

ConfigError error_of(const std::variant<Config, ConfigError>& r) {
  if (std::holds_alternative<ConfigError>(r)) return std::get<ConfigError>(r);
  return ConfigError{ConfigError::Kind::Io, "<loaded>", {}};
}

TEST(ConfigLoad, MissingFileGivesTheDefaultsAndCreatesNothing) {
  TempDir dir;
  auto r = load(dir / "server.toml");
  ASSERT_TRUE(std::holds_alternative<Config>(r));
  EXPECT_EQ(std::get<Config>(r), Config{});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ConfigLoad, EmptyFileGivesTheDefaults) {
  TempDir dir;
  write_file(dir / "server.toml", "");
  auto r = load(dir / "server.toml");
  ASSERT_TRUE(std::holds_alternative<Config>(r));
  EXPECT_EQ(std::get<Config>(r), Config{});
}

TEST(ConfigLoad, ByteOrderMarkReadsLikeTheSameFileWithout) {
  TempDir dir;
  write_file(dir / "a.toml", "\xEF\xBB\xBF" "port = 9000\n[log]\nlevel = \"debug\"\n");
  write_file(dir / "b.toml", "port = 9000\n[log]\nlevel = \"debug\"\n");
  auto a = load(dir / "a.toml");
  auto b = load(dir / "b.toml");
  ASSERT_TRUE(std::holds_alternative<Config>(a));
  ASSERT_TRUE(std::holds_alternative<Config>(b));
  EXPECT_EQ(std::get<Config>(a), std::get<Config>(b));
  EXPECT_EQ(std::get<Config>(a).port, 9000);
}

TEST(ConfigLoad, AFolderInPlaceOfTheFileIsAnErrorNotTheDefaults) {
  TempDir dir;
  std::filesystem::create_directory(dir / "server.toml");
  const ConfigError err = error_of(load(dir / "server.toml"));
  EXPECT_EQ(err.kind, ConfigError::Kind::Io);
  EXPECT_EQ(err.text, "Is a directory (os error 21)");
}

TEST(ConfigLoad, AFileInPlaceOfTheFolderIsAnErrorNotTheDefaults) {
  TempDir dir;
  write_file(dir / "data", "");
  const ConfigError err = error_of(load(dir / "data" / "server.toml"));
  EXPECT_EQ(err.kind, ConfigError::Kind::Io);
  EXPECT_EQ(err.text, "Not a directory (os error 20)");
}

TEST(ConfigLoad, UnreadableFileIsAnErrorNotTheDefaults) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  TempDir dir;
  write_file(dir / "server.toml", "port = 1\n");
  std::filesystem::permissions(dir / "server.toml", std::filesystem::perms::none);
  const ConfigError err = error_of(load(dir / "server.toml"));
  EXPECT_EQ(err.kind, ConfigError::Kind::Io);
  EXPECT_EQ(err.text, "Permission denied (os error 13)");
}

TEST(ConfigLoad, InvalidUtf8IsAnIoError) {
  TempDir dir;
  write_file(dir / "server.toml", "public_host = \"caf\xE9\"\n");
  const ConfigError err = error_of(load(dir / "server.toml"));
  EXPECT_EQ(err.kind, ConfigError::Kind::Io);
  EXPECT_EQ(err.text, "stream did not contain valid UTF-8");
  EXPECT_EQ(err.display(), "Konfigurationsdatei konnte nicht gelesen werden: stream did not contain valid UTF-8");
}

TEST(ConfigLoad, PortAsTextIsAParseErrorNotARuleFailure) {
  TempDir dir;
  write_file(dir / "server.toml", "bind = \"0.0.0.0\"\nport = \"7878\"\n");
  const ConfigError err = error_of(load(dir / "server.toml"));
  EXPECT_EQ(err.kind, ConfigError::Kind::Parse);
  EXPECT_EQ(err.display(),
            "Konfigurationsdatei ist beschädigt: TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | port = \"7878\"\n"
            "  |        ^^^^^^\n"
            "invalid type: string \"7878\", expected u16\n");
}

TEST(ConfigLoad, PortAboveItsRangeIsAParseError) {
  TempDir dir;
  write_file(dir / "server.toml", "port = 65536\n");
  const ConfigError err = error_of(load(dir / "server.toml"));
  EXPECT_EQ(err.kind, ConfigError::Kind::Parse);
  EXPECT_TRUE(err.text.ends_with("invalid value: integer `65536`, expected u16\n")) << err.text;
}

TEST(ConfigLoad, SyntaxErrorIsAParseError) {
  TempDir dir;
  write_file(dir / "server.toml", "[tls]\nenabled = true\nenabled = false\n");
  const ConfigError err = error_of(load(dir / "server.toml"));
  EXPECT_EQ(err.kind, ConfigError::Kind::Parse);
  EXPECT_EQ(err.text,
            "TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | enabled = false\n"
            "  | ^^^^^^^\n"
            "duplicate key `enabled` in table `tls`\n");
}

TEST(ConfigLoad, RuleFailuresComeTogetherInOrder) {
  TempDir dir;
  write_file(dir / "server.toml", "bind = \"x\"\nport = 0\n");
  const ConfigError err = error_of(load(dir / "server.toml"));
  EXPECT_EQ(err.kind, ConfigError::Kind::Invalid);
  EXPECT_EQ(err.display(),
            "Ungültige Konfiguration: bind: 'x' ist keine gültige IP-Adresse; port: darf nicht 0 sein");
}

}  // namespace
}  // namespace korvo::config
