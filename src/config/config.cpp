// Loading server.toml and the rules every configuration must meet.
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "base/os_error.hpp"
#include "base/unicode_text.hpp"
#include "config/toml.hpp"

namespace korvo::config {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Dotted decimal, four numbers 0..255 without leading zeros ("010" could mean octal to some
// readers, so it is refused). Advances i past the address on success.
bool read_ipv4(std::string_view s, std::size_t& i) {
  std::size_t j = i;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (j >= s.size() || s[j] != '.') return false;
      ++j;
    }
    std::size_t start = j;
    unsigned value = 0;
    while (j < s.size() && j - start < 3 && is_digit(s[j])) {
      value = value * 10 + static_cast<unsigned>(s[j] - '0');
      ++j;
    }
    std::size_t digits = j - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
  }
  i = j;
  return true;
}

// Up to `limit` colon-separated groups of 1..4 hex digits; an IPv4 address may stand in for
// the last two. Returns the number of 16-bit groups read and whether an IPv4 tail ended them.
std::pair<int, bool> read_groups(std::string_view s, std::size_t& i, int limit) {
  for (int k = 0; k < limit; ++k) {
    std::size_t j = i;
    if (k > 0) {
      if (j >= s.size() || s[j] != ':') return {k, false};
      ++j;
    }
    if (k < limit - 1) {
      std::size_t v4 = j;
      if (read_ipv4(s, v4)) {
        i = v4;
        return {k + 2, true};
      }
    }
    std::size_t start = j;
    while (j < s.size() && j - start < 4 && is_hex(s[j])) ++j;
    if (j == start) return {k, false};
    i = j;
  }
  return {limit, false};
}

bool is_ipv4(std::string_view s) {
  std::size_t i = 0;
  return read_ipv4(s, i) && i == s.size();
}

bool is_ipv6(std::string_view s) {
  std::size_t i = 0;
  auto [head, head_v4] = read_groups(s, i, 8);
  if (head == 8) return i == s.size();
  if (head_v4) return false;  // an IPv4 part only ends an address
  if (i + 1 >= s.size() || s[i] != ':' || s[i + 1] != ':') return false;
  i += 2;
  // "::" stands for at least one group of zeros.
  read_groups(s, i, 8 - (head + 1));
  return i == s.size();
}

bool valid_rate(double v) { return std::isfinite(v) && v > 0.0; }

bool ice_url_ok(std::string_view url) {
  return url.starts_with("stun:") || url.starts_with("turn:") || url.starts_with("turns:");
}

ConfigError io_error(int err) {
  return ConfigError{ConfigError::Kind::Io, io_error_text(std::error_code(err, std::system_category())), {}};
}

}  // namespace

bool is_ip_address(std::string_view text) { return is_ipv4(text) || is_ipv6(text); }

std::vector<std::string> validate(const Config& cfg) {
  std::vector<std::string> out;
  if (!is_ip_address(cfg.bind)) out.push_back("bind: '" + cfg.bind + "' ist keine gültige IP-Adresse");
  if (cfg.port == 0) out.emplace_back("port: darf nicht 0 sein");
  if (cfg.tls.cert_path.empty() != cfg.tls.key_path.empty()) {
    out.emplace_back("tls: cert_path und key_path müssen gemeinsam gesetzt werden");
  }

  const auto& m = cfg.media;
  if ((m.stun_enabled || m.turn_enabled) && m.udp_port == 0) out.emplace_back("media.udp_port: darf nicht 0 sein");
  if (m.turn_enabled && !m.relay_ip.empty() && !is_ip_address(m.relay_ip)) {
    out.emplace_back("media.relay_ip: keine gültige IP-Adresse");
  }
  if (m.turn_enabled && (m.relay_port_min == 0 || m.relay_port_min > m.relay_port_max)) {
    out.emplace_back("media.relay_port_min/max: ungültiger Portbereich");
  }
  for (const auto& ice : m.ice_servers) {
    bool ok = !ice.urls.empty();
    for (const auto& url : ice.urls) ok = ok && ice_url_ok(url);
    if (!ok) out.emplace_back("media.ice_servers: URLs müssen mit stun:, turn: oder turns: beginnen");
  }
  if (m.max_voice_participants < 1 || m.max_voice_participants > 50) {
    out.emplace_back("media.max_voice_participants: erlaubt sind 1 bis 50");
  }

  const auto& l = cfg.limits;
  if (l.max_connections == 0 || l.max_connections_per_ip == 0) {
    out.emplace_back("limits: Verbindungslimits müssen größer als 0 sein");
  }
  const std::pair<const char*, double> rates[] = {
      {"ops_per_sec", l.ops_per_sec},           {"ops_burst", l.ops_burst},       {"messages_per_sec", l.messages_per_sec},
      {"messages_burst", l.messages_burst}, {"auth_per_min", l.auth_per_min}, {"auth_burst", l.auth_burst},
  };
  for (const auto& [name, value] : rates) {
    if (!valid_rate(value)) out.push_back(std::string("limits.") + name + ": muss größer als 0 sein");
  }
  if (l.session_days < 1 || l.session_days > 365) out.emplace_back("limits.session_days: erlaubt sind 1 bis 365");

  const auto& level = cfg.log.level;
  if (level != "error" && level != "warn" && level != "info" && level != "debug" && level != "trace") {
    out.emplace_back("log.level: erlaubt sind error, warn, info, debug, trace");
  }
  return out;
}

std::string ConfigError::display() const {
  switch (kind) {
    case Kind::Io: return "Konfigurationsdatei konnte nicht gelesen werden: " + text;
    case Kind::Parse: return "Konfigurationsdatei ist beschädigt: " + text;
    case Kind::Invalid: break;
  }
  std::string joined;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) joined += "; ";
    joined += messages[i];
  }
  return "Ungültige Konfiguration: " + joined;
}

std::variant<Config, ConfigError> load(const std::filesystem::path& path) {
  // Only a file that is not there gives the defaults. Anything else that keeps us from
  // reading it (a folder in its place, missing permissions, a file where a folder should
  // be) is the operator's to fix, not to be papered over with defaults that a later save
  // would write over their file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Config{};
    return io_error(errno);
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_error(err);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  if (!is_valid_utf8(text)) return ConfigError{ConfigError::Kind::Io, "stream did not contain valid UTF-8", {}};

  auto parsed = parse_text(text);
  if (auto* err = std::get_if<std::string>(&parsed)) {
    return ConfigError{ConfigError::Kind::Parse, std::move(*err), {}};
  }
  Config cfg = std::get<Config>(std::move(parsed));
  auto messages = validate(cfg);
  if (!messages.empty()) return ConfigError{ConfigError::Kind::Invalid, {}, std::move(messages)};
  return cfg;
}

}  // namespace korvo::config
