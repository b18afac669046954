#include <gtest/gtest.h>

#include <cmath>

#include "config/config.hpp"
#include "config/temp_dir.hpp"

namespace korvo::config {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kDefaultText =
    "bind = \"127.0.0.1\"\n"
    "port = 7878\n"
    "public_host = \"\"\n"
    "\n"
    "[tls]\n"
    "enabled = true\n"
    "cert_path = \"\"\n"
    "key_path = \"\"\n"
    "\n"
    "[media]\n"
    "stun_enabled = true\n"
    "turn_enabled = false\n"
    "udp_port = 3478\n"
    "relay_ip = \"\"\n"
    "relay_port_min = 49160\n"
    "relay_port_max = 49200\n"
    "ice_servers = []\n"
    "max_voice_participants = 10\n"
    "\n"
    "[limits]\n"
    "max_connections = 500\n"
    "max_connections_per_ip = 20\n"
    "ops_per_sec = 10.0\n"
    "ops_burst = 40.0\n"
    "messages_per_sec = 2.0\n"
    "messages_burst = 10.0\n"
    "auth_per_min = 6.0\n"
    "auth_burst = 10.0\n"
    "session_days = 30\n"
    "\n"
    "[log]\n"
    "level = \"info\"\n"
    "max_files = 7\n";

Config read_back(const std::string& text) {
  auto r = parse_text(text);
  if (auto* err = std::get_if<std::string>(&r)) {
    ADD_FAILURE() << "read back failed:\n" << *err << "\nof\n" << text;
    return Config{};
  }
  return std::get<Config>(r);
}

TEST(ConfigWrite, DefaultsAreTheThirtyThreeLines) {
  EXPECT_EQ(render(Config{}), kDefaultText);
  EXPECT_EQ(std::count(kDefaultText.begin(), kDefaultText.end(), '\n'), 33);
}

TEST(ConfigWrite, SaveLoadSaveGivesTheSameBytes) {
  TempDir dir;
  auto path = dir / "server.toml";
  Config cfg;
  cfg.bind = "0.0.0.0";
  cfg.tls.cert_path = "C:\\certs\\server.pem";
  cfg.tls.key_path = "C:\\certs\\server.key";
  cfg.media.ice_servers = {IceServer{{"stun:a", "turn:b", "turns:c"}, std::string("user"), std::nullopt}};
  cfg.limits.ops_per_sec = 0.1;
  cfg.limits.auth_per_min = 1e-7;
  ASSERT_FALSE(save(cfg, path));
  std::string first = read_file(path);

  auto loaded = load(path);
  ASSERT_TRUE(std::holds_alternative<Config>(loaded)) << std::get<ConfigError>(loaded).display();
  EXPECT_EQ(std::get<Config>(loaded), cfg);
  ASSERT_FALSE(save(std::get<Config>(loaded), path));
  EXPECT_EQ(read_file(path), first);

  // The defaults too.
  ASSERT_FALSE(save(Config{}, path));
  EXPECT_EQ(read_file(path), kDefaultText);
  loaded = load(path);
  ASSERT_TRUE(std::holds_alternative<Config>(loaded));
  EXPECT_EQ(std::get<Config>(loaded), Config{});
}

std::string media_to_limits(const std::string& text) {
  auto from = text.find("[media]\n");
  auto to = text.find("[limits]\n");
  return text.substr(from, to - from);
}

TEST(ConfigWrite, IceServersWithNoOneAndTwoEntries) {
  Config cfg;
  const std::string media_head =
      "[media]\n"
      "stun_enabled = true\n"
      "turn_enabled = false\n"
      "udp_port = 3478\n"
      "relay_ip = \"\"\n"
      "relay_port_min = 49160\n"
      "relay_port_max = 49200\n";

  EXPECT_EQ(media_to_limits(render(cfg)), media_head + "ice_servers = []\nmax_voice_participants = 10\n\n");

  cfg.media.ice_servers = {IceServer{{"stun:stun.example.org:3478"}, std::nullopt, std::nullopt}};
  EXPECT_EQ(media_to_limits(render(cfg)), media_head +
                                              "max_voice_participants = 10\n"
                                              "\n"
                                              "[[media.ice_servers]]\n"
                                              "urls = [\"stun:stun.example.org:3478\"]\n"
                                              "\n");

  cfg.media.ice_servers.push_back(
      IceServer{{"turn:a.example.org", "turn:b.example.org?transport=tcp", "turns:c.example.org"}, std::string("bob"),
                std::string("s3cret")});
  EXPECT_EQ(media_to_limits(render(cfg)), media_head +
                                              "max_voice_participants = 10\n"
                                              "\n"
                                              "[[media.ice_servers]]\n"
                                              "urls = [\"stun:stun.example.org:3478\"]\n"
                                              "\n"
                                              "[[media.ice_servers]]\n"
                                              "urls = [\n"
                                              "    \"turn:a.example.org\",\n"
                                              "    \"turn:b.example.org?transport=tcp\",\n"
                                              "    \"turns:c.example.org\",\n"
                                              "]\n"
                                              "username = \"bob\"\n"
                                              "credential = \"s3cret\"\n"
                                              "\n");
  EXPECT_EQ(read_back(render(cfg)), cfg);

  // Only a credential: the username line is left out, and absence survives the round trip.
  cfg.media.ice_servers = {IceServer{{"turn:x"}, std::nullopt, std::string("")}};
  std::string text = render(cfg);
  EXPECT_NE(text.find("urls = [\"turn:x\"]\ncredential = \"\"\n"), std::string::npos) << text;
  EXPECT_EQ(read_back(text), cfg);
}

TEST(ConfigWrite, TextsTakeTheFirstStringFormThatHoldsThem) {
  struct Case {
    std::string value;
    std::string_view written;
  };
  const Case cases[] = {
      {"plain text äöü", "\"plain text äöü\""},
      {"tab\there", "\"tab\\there\""},
      {"C:\\certs\\server.pem", "'C:\\certs\\server.pem'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's a \\path", "\"it's a \\\\path\""},
      {"both ' and \"", "\"both ' and \\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"cr\r esc\x1b del\x7f bell\x07", "\"cr\\r esc\\u001B del\\u007F bell\\u0007\""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.public_host = c.value;
    std::string text = render(cfg);
    EXPECT_NE(text.find("public_host = " + std::string(c.written) + "\n"), std::string::npos) << text;
    EXPECT_EQ(read_back(text).public_host, c.value);
  }
}

TEST(ConfigWrite, FloatsAreWrittenPlainAndReadBackExactly) {
  struct Case {
    double value;
    std::string_view written;
  };
  const Case cases[] = {
      {5.0, "5.0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000.0"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.5e-300, ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.limits.ops_burst = c.value;
    std::string text = render(cfg);
    auto at = text.find("ops_burst = ");
    ASSERT_NE(at, std::string::npos);
    std::string written = text.substr(at + 12, text.find('\n', at) - at - 12);
    if (!c.written.empty()) EXPECT_EQ(written, c.written);
    EXPECT_EQ(written.find_first_of("eE"), std::string::npos) << written;
    EXPECT_EQ(read_back(text).limits.ops_burst, c.value) << written;
  }
}

TEST(ConfigWrite, IntegerForAFloatKeyIsSavedAsAFloat) {
  TempDir dir;
  auto path = dir / "server.toml";
  write_file(path, "[limits]\nops_per_sec = 5\n");
  auto loaded = load(path);
  ASSERT_TRUE(std::holds_alternative<Config>(loaded));
  ASSERT_FALSE(save(std::get<Config>(loaded), path));
  EXPECT_NE(read_file(path).find("\nops_per_sec = 5.0\n"), std::string::npos);
}

TEST(ConfigWrite, SaveRefusesAnInvalidRecordAndTouchesNothing) {
  TempDir dir;
  auto path = dir / "server.toml";
  Config cfg;
  cfg.port = 0;
  auto err = save(cfg, path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ConfigError::Kind::Invalid);
  EXPECT_EQ(err->messages, std::vector<std::string>{"port: darf nicht 0 sein"});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir / "server.toml.tmp"));
}

TEST(ConfigWrite, SaveReplacesTheFileAndAStaleTemporary) {
  TempDir dir;
  auto path = dir / "server.toml";
  write_file(path, "port = 1\n");
  write_file(dir / "server.toml.tmp", "stale stale stale stale stale stale stale stale\n");
  ASSERT_FALSE(save(Config{}, path));
  EXPECT_EQ(read_file(path), kDefaultText);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"server.toml"});
}

TEST(ConfigWrite, WriteFailureIsAnIoError) {
  TempDir dir;
  auto err = save(Config{}, dir / "missing-folder" / "server.toml");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ConfigError::Kind::Io);
  EXPECT_EQ(err->text, "No such file or directory (os error 2)");
  EXPECT_EQ(err->display(), "Konfigurationsdatei konnte nicht gelesen werden: No such file or directory (os error 2)");
}

TEST(ConfigWrite, RenameFailureLeavesTheNewTextInTheTemporary) {
  TempDir dir;
  auto path = dir / "server.toml";
  std::filesystem::create_directories(path / "occupied");  // a non-empty folder cannot be renamed over
  auto err = save(Config{}, path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ConfigError::Kind::Io);
  EXPECT_TRUE(err->text.ends_with(")")) << err->text;
  EXPECT_NE(err->text.find(" (os error "), std::string::npos) << err->text;
  EXPECT_EQ(read_file(dir / "server.toml.tmp"), kDefaultText);
}

TEST(ConfigWrite, TemporaryNameReplacesTheExtension) {
  TempDir dir;
  // The temporary file sits beside the target, named after it with "toml.tmp" as extension.
  auto path = dir / "other.conf";
  std::filesystem::create_directories(path / "occupied");
  ASSERT_TRUE(save(Config{}, path));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.toml.tmp"));
}

}  // namespace
}  // namespace korvo::config
