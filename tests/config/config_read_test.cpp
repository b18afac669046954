#include <gtest/gtest.h>

#include "config/config.hpp"

namespace korvo::config {
namespace {

Config read_ok(std::string_view text) {
  auto r = parse_text(text);
  if (auto* err = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << "read failed:\n" << *err;
    return Config{};
  }
  return std::get<Config>(r);
}

std::string read_error(std::string_view text) {
  auto r = parse_text(text);
  if (std::holds_alternative<Config>(r)) return "<read succeeded>";
  return std::get<std::string>(r);
}

TEST(ConfigRead, EmptyAndCommentOnlyTextsGiveTheDefaults) {
  EXPECT_EQ(read_ok(""), Config{});
  EXPECT_EQ(read_ok("# nothing here\n\n   # at all\n"), Config{});
}

TEST(ConfigRead, MissingKeysKeepTheirDefaultsOneByOne) {
  Config c = read_ok("[limits]\nops_per_sec = 5\n");
  Config expected;
  expected.limits.ops_per_sec = 5.0;
  EXPECT_EQ(c, expected);
}

TEST(ConfigRead, ReadsEveryKey) {
  Config c = read_ok(R"(bind = "0.0.0.0"
port = 8443
public_host = "chat.example.org"

[tls]
enabled = false
cert_path = 'C:\certs\server.pem'
key_path = "/etc/k.pem"

[media]
stun_enabled = false
turn_enabled = true
udp_port = 3479
relay_ip = "203.0.113.5"
relay_port_min = 50000
relay_port_max = 50010
max_voice_participants = 25

[[media.ice_servers]]
urls = ["stun:a.example.org:3478", "turn:b.example.org"]
username = "u"
credential = "p"

[[media.ice_servers]]
urls = ["stun:c.example.org"]

[limits]
max_connections = 1000
max_connections_per_ip = 5
ops_per_sec = 12.5
ops_burst = 50
messages_per_sec = 0.5
messages_burst = 3.0
auth_per_min = 1e1
auth_burst = 2
session_days = 365

[log]
level = "debug"
max_files = 0
)");
  EXPECT_EQ(c.bind, "0.0.0.0");
  EXPECT_EQ(c.port, 8443);
  EXPECT_EQ(c.public_host, "chat.example.org");
  EXPECT_EQ(c.tls, (TlsConfig{false, "C:\\certs\\server.pem", "/etc/k.pem"}));
  EXPECT_FALSE(c.media.stun_enabled);
  EXPECT_TRUE(c.media.turn_enabled);
  EXPECT_EQ(c.media.udp_port, 3479);
  EXPECT_EQ(c.media.relay_ip, "203.0.113.5");
  EXPECT_EQ(c.media.relay_port_min, 50000);
  EXPECT_EQ(c.media.relay_port_max, 50010);
  EXPECT_EQ(c.media.max_voice_participants, 25u);
  ASSERT_EQ(c.media.ice_servers.size(), 2u);
  EXPECT_EQ(c.media.ice_servers[0],
            (IceServer{{"stun:a.example.org:3478", "turn:b.example.org"}, std::string("u"), std::string("p")}));
  EXPECT_EQ(c.media.ice_servers[1], (IceServer{{"stun:c.example.org"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(c.limits, (LimitsConfig{1000, 5, 12.5, 50.0, 0.5, 3.0, 10.0, 2.0, 365}));
  EXPECT_EQ(c.log, (LogConfig{"debug", 0}));
}

TEST(ConfigRead, UnknownKeysAreSkippedAtEveryLevel) {
  Config c = read_ok(R"(Port = 1
portt = 2
extra = { nested = [1, { deep = "x" }] }
[unknown]
port = 9
[tls]
Enabled = false
whatever = 1979-05-27
[media]
UDP_PORT = 0
[[media.ice_servers]]
urls = ["stun:x"]
priority = 7
[log.sub]
x = 1
)");
  Config expected;
  expected.media.ice_servers.push_back(IceServer{{"stun:x"}, std::nullopt, std::nullopt});
  EXPECT_EQ(c, expected);
}

TEST(ConfigRead, RecordsMayBeGivenAsArrays) {
  Config c = read_ok(R"(tls = [false, "c.pem", "k.pem"]
log = ["debug", 3, "ignored", 5]
limits = []
[media]
ice_servers = [ [["stun:a"]], [["turn:b"], "u", "p", "ignored"], { urls = ["stun:c"] } ]
)");
  EXPECT_EQ(c.tls, (TlsConfig{false, "c.pem", "k.pem"}));
  EXPECT_EQ(c.log, (LogConfig{"debug", 3}));
  EXPECT_EQ(c.limits, LimitsConfig{});
  ASSERT_EQ(c.media.ice_servers.size(), 3u);
  EXPECT_EQ(c.media.ice_servers[0], (IceServer{{"stun:a"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(c.media.ice_servers[1], (IceServer{{"turn:b"}, std::string("u"), std::string("p")}));
  EXPECT_EQ(c.media.ice_servers[2], (IceServer{{"stun:c"}, std::nullopt, std::nullopt}));

  // A short array fills the keys it reaches; the rest keep their defaults.
  Config partial = read_ok("media = [false, true, 4000]\n");
  MediaConfig expected;
  expected.stun_enabled = false;
  expected.turn_enabled = true;
  expected.udp_port = 4000;
  EXPECT_EQ(partial.media, expected);
}

TEST(ConfigRead, ByteOrderMarkIsSkipped) {
  EXPECT_EQ(read_ok("\xEF\xBB\xBFport = 9000\n").port, 9000);
  // Errors read exactly as they would without the mark.
  EXPECT_EQ(read_error("\xEF\xBB\xBFport = \"x\"\n"), read_error("port = \"x\"\n"));
}

TEST(ConfigRead, StringForPortPointsAtTheValue) {
  EXPECT_EQ(read_error("port = \"7878\"\n"),
            "TOML parse error at line 1, column 8\n"
            "  |\n"
            "1 | port = \"7878\"\n"
            "  |        ^^^^^^\n"
            "invalid type: string \"7878\", expected u16\n");
}

TEST(ConfigRead, MissingUrlsPointsAtTheEntryHeader) {
  EXPECT_EQ(read_error("[media]\n\n[[media.ice_servers]]\nusername = \"x\"\n"),
            "TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | [[media.ice_servers]]\n"
            "  | ^^^^^^^^^^^^^^^^^^^^^\n"
            "missing field `urls`\n");
}

TEST(ConfigRead, TableWithoutTextOfItsOwnNamesItsKeyPath) {
  EXPECT_EQ(read_error("[media.ice_servers.x]\nurls = []\n"),
            "invalid type: map, expected a sequence\nin `media.ice_servers`\n");
  EXPECT_EQ(read_error("tls.enabled.x = 1\n"), "invalid type: map, expected a boolean\nin `tls.enabled`\n");
}

TEST(ConfigRead, ValuesThatDoNotFit) {
  struct Case {
    std::string_view text;
    int line;
    int column;
    std::string_view message;
  };
  const Case cases[] = {
      {"port = 7878.0\n", 1, 8, "invalid type: floating point `7878.0`, expected u16"},
      {"port = 65536\n", 1, 8, "invalid value: integer `65536`, expected u16"},
      {"port = -1\n", 1, 8, "invalid value: integer `-1`, expected u16"},
      {"port = true\n", 1, 8, "invalid type: boolean `true`, expected u16"},
      {"port = \"a\\\"b\\\\c\\n\\u0001\"\n", 1, 8, "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected u16"},
      {"[log]\nmax_files = -1\n", 2, 13, "invalid value: integer `-1`, expected u64"},
      {"[log]\nmax_files = 1.5\n", 2, 13, "invalid type: floating point `1.5`, expected u64"},
      {"[log]\nlevel = 3\n", 2, 9, "invalid type: integer `3`, expected a string"},
      {"[limits]\nsession_days = 4294967296\n", 2, 16, "invalid value: integer `4294967296`, expected u32"},
      {"[limits]\nops_per_sec = \"5\"\n", 2, 15, "invalid type: string \"5\", expected f64"},
      {"[limits]\nops_burst = true\n", 2, 13, "invalid type: boolean `true`, expected f64"},
      {"[media]\nudp_port = 70000\n", 2, 12, "invalid value: integer `70000`, expected u16"},
      {"[media]\nmax_voice_participants = -5\n", 2, 26, "invalid value: integer `-5`, expected u64"},
      {"[tls]\nenabled = 1\n", 2, 11, "invalid type: integer `1`, expected a boolean"},
      {"[tls]\nenabled = \"true\"\n", 2, 11, "invalid type: string \"true\", expected a boolean"},
      {"tls = 5\n", 1, 7, "invalid type: integer `5`, expected struct TlsConfig"},
      {"media = \"x\"\n", 1, 9, "invalid type: string \"x\", expected struct MediaConfig"},
      {"limits = 1.0\n", 1, 10, "invalid type: floating point `1.0`, expected struct LimitsConfig"},
      {"log = false\n", 1, 7, "invalid type: boolean `false`, expected struct LogConfig"},
      {"bind = true\n", 1, 8, "invalid type: boolean `true`, expected a string"},
      {"bind = 1979-05-27\n", 1, 8, "invalid type: datetime, expected a string"},
      {"bind = [\"127.0.0.1\"]\n", 1, 8, "invalid type: sequence, expected a string"},
      {"public_host = { name = \"x\" }\n", 1, 15, "invalid type: map, expected a string"},
      {"[media]\nice_servers = \"stun:x\"\n", 2, 15, "invalid type: string \"stun:x\", expected a sequence"},
      {"[media]\nice_servers = [5]\n", 2, 16, "invalid type: integer `5`, expected struct IceServer"},
      {"[media]\nice_servers = [[]]\n", 2, 16, "invalid length 0, expected struct IceServer with 3 elements"},
      {"[media]\nice_servers = [{ username = \"u\" }]\n", 2, 16, "missing field `urls`"},
      {"[[media.ice_servers]]\nurls = \"stun:x\"\n", 2, 8, "invalid type: string \"stun:x\", expected a sequence"},
      {"[[media.ice_servers]]\nurls = [\"stun:x\", 1]\n", 2, 19, "invalid type: integer `1`, expected a string"},
      {"[[media.ice_servers]]\nurls = [\"stun:x\"]\nusername = 1\n", 3, 12,
       "invalid type: integer `1`, expected a string"},
      {"[media.ice_servers]\nurls = []\n", 1, 1, "invalid type: map, expected a sequence"},
      {"tls = [1]\n", 1, 8, "invalid type: integer `1`, expected a boolean"},
      // The first value that fails ends the read, in document order.
      {"port = \"x\"\nbind = 1\n", 1, 8, "invalid type: string \"x\", expected u16"},
      {"bind = 1\nport = \"x\"\n", 1, 8, "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string err = read_error(c.text);
    std::string head = "TOML parse error at line " + std::to_string(c.line) + ", column " + std::to_string(c.column);
    EXPECT_EQ(err.substr(0, err.find('\n')), head) << c.text << "\n" << err;
    std::string trimmed = err.empty() ? err : err.substr(0, err.size() - 1);
    EXPECT_EQ(trimmed.substr(trimmed.rfind('\n') + 1), c.message) << c.text;
    EXPECT_TRUE(err.ends_with("\n")) << c.text;
  }
}

TEST(ConfigRead, SyntaxErrorsUseTheSameFrame) {
  EXPECT_EQ(read_error("port = 1\nport = 2\n"),
            "TOML parse error at line 2, column 1\n"
            "  |\n"
            "2 | port = 2\n"
            "  | ^^^^\n"
            "duplicate key `port` in document root\n");
  EXPECT_EQ(read_error("[tls\n"),
            "TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | [tls\n"
            "  |     ^\n"
            "unclosed table, expected `]`\n");
}

TEST(ConfigRead, IntegersForFloatsAndRangeEdges) {
  Config c = read_ok("port = 65535\n[limits]\nops_per_sec = 5\nsession_days = 4294967295\nmax_connections = 9223372036854775807\n");
  EXPECT_EQ(c.port, 65535);
  EXPECT_EQ(c.limits.ops_per_sec, 5.0);
  EXPECT_EQ(c.limits.session_days, 4294967295u);
  EXPECT_EQ(c.limits.max_connections, 9223372036854775807u);
  EXPECT_EQ(read_ok("port = 0\n").port, 0);  // the range rule, not the reader, refuses 0
}

}  // namespace
}  // namespace korvo::config
