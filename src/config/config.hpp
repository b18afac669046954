#pragma once
// The content of server.toml: every key optional with a default (except urls of an ICE entry).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvo::config {

struct TlsConfig {
  bool enabled = true;
  std::string cert_path;
  std::string key_path;
  bool operator==(const TlsConfig&) const = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

struct MediaConfig {
  bool stun_enabled = true;
  bool turn_enabled = false;
  std::uint16_t udp_port = 3478;
  std::string relay_ip;
  std::uint16_t relay_port_min = 49160;
  std::uint16_t relay_port_max = 49200;
  std::vector<IceServer> ice_servers;
  std::uint64_t max_voice_participants = 10;
  bool operator==(const MediaConfig&) const = default;
};

struct LimitsConfig {
  std::uint64_t max_connections = 500;
  std::uint64_t max_connections_per_ip = 20;
  double ops_per_sec = 10.0;
  double ops_burst = 40.0;
  double messages_per_sec = 2.0;
  double messages_burst = 10.0;
  double auth_per_min = 6.0;
  double auth_burst = 10.0;
  std::uint32_t session_days = 30;
  bool operator==(const LimitsConfig&) const = default;
};

struct LogConfig {
  std::string level = "info";
  std::uint64_t max_files = 7;
  bool operator==(const LogConfig&) const = default;
};

struct Config {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 7878;
  std::string public_host;
  TlsConfig tls;
  MediaConfig media;
  LimitsConfig limits;
  LogConfig log;
  bool operator==(const Config&) const = default;
};

// The error of loading and saving server.toml.
struct ConfigError {
  enum class Kind { Io, Parse, Invalid };
  Kind kind;
  std::string text;                   // Io: the I/O error text; Parse: the TOML error text
  std::vector<std::string> messages;  // Invalid: the rule messages, in rule order

  // "Konfigurationsdatei konnte nicht gelesen werden: {}", "Konfigurationsdatei ist beschädigt: {}"
  // or "Ungültige Konfiguration: {}" with the messages joined by "; ".
  std::string display() const;
};

// Every rule message that applies, in rule order; empty when the record is valid.
std::vector<std::string> validate(const Config& cfg);

// Whether the text is an IPv4 address in dotted decimal (no leading zeros) or an IPv6 address
// in its standard text form ("::" shortening and an IPv4 tail allowed); no zone, no brackets,
// no port, no surrounding blanks.
bool is_ip_address(std::string_view text);

// Reads and validates the file. A file that does not exist gives the defaults (unvalidated,
// nothing written); any other failure to read it is ConfigError::Io.
std::variant<Config, ConfigError> load(const std::filesystem::path& path);

// Reads a TOML text (already known to be UTF-8; a leading byte-order mark is skipped) into a
// Config, without validation. On failure returns the TOML error text (the five-line frame, or
// the bare message with its key path).
std::variant<Config, std::string> parse_text(std::string_view text);

// The exact file text of a record.
std::string render(const Config& cfg);

// Validates, writes <path with extension toml.tmp> and renames it over path.
std::optional<ConfigError> save(const Config& cfg, const std::filesystem::path& path);

}  // namespace korvo::config
