// Writing server.toml: a fixed layout (every key, defaults included, in model order) and an
// atomic replacement through a temporary sibling file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "base/de_messages.hpp"
#include "base/os_error.hpp"
#include "config/config.hpp"

namespace korvo::config {
namespace {

// A tab counts as control here, so toml_string() exempts it by hand. The unsigned parameter
// matters: UTF-8 bytes from 0x80 up would be negative as signed chars and test as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The first of basic, literal and escaped basic string that can hold the text: plain texts
// stay readable, and Windows paths keep their backslashes unescaped.
std::string toml_string(std::string_view s) {
  // Both flags are only ever cleared. `C:\srv` loses basic_ok and comes out in single quotes, a
  // text with a backslash and a single quote loses both and gets escaped, and an empty text keeps
  // both and becomes a pair of double quotes.
  bool basic_ok = true;
  bool literal_ok = true;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') basic_ok = false;
    if (c == '\'') literal_ok = false;
    if (is_control(c) && c != '\t') basic_ok = literal_ok = false;
  }
  std::string out;
  out.reserve(s.size() + 2);
  if (basic_ok) {
    out += '"';
    for (char ch : s) {
      // A tab is all that is left to escape here, since quotes, backslashes and the other controls
      // have cleared basic_ok.
      if (ch == '\t') {
        out += "\\t";
      } else {
        out += ch;
      }
    }
    out += '"';
    return out;
  }
  if (literal_ok) {
    out += '\'';
    out += s;
    out += '\'';
    return out;
  }
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (is_control(c)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

std::string toml_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return de::float_text(v);
}

std::string toml_bool(bool v) { return v ? "true" : "false"; }

// Two or more items go on lines of their own, each with a comma, the last one too; the parser's
// array() accepts a comma before the bracket.
std::string toml_array(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  if (items.size() == 1) return "[" + toml_string(items.front()) + "]";
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + toml_string(item) + ",\n";
  out += "]";
  return out;
}

// The value must already be TOML syntax, and the key is written unquoted, so it may hold only bare
// key characters.
void line(std::string& out, std::string_view key, const std::string& value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

std::optional<ConfigError> io_failure(int err) {
  return ConfigError{ConfigError::Kind::Io, io_error_text(std::error_code(err, std::system_category())), {}};
}

}  // namespace

std::string render(const Config& cfg) {
  std::string out;
  // Root keys have to come before the first table header, or they would be read as members of that
  // table.
  line(out, "bind", toml_string(cfg.bind));
  line(out, "port", std::to_string(cfg.port));
  line(out, "public_host", toml_string(cfg.public_host));

  out += "\n[tls]\n";
  line(out, "enabled", toml_bool(cfg.tls.enabled));
  line(out, "cert_path", toml_string(cfg.tls.cert_path));
  line(out, "key_path", toml_string(cfg.tls.key_path));

  const auto& m = cfg.media;
  out += "\n[media]\n";
  line(out, "stun_enabled", toml_bool(m.stun_enabled));
  line(out, "turn_enabled", toml_bool(m.turn_enabled));
  line(out, "udp_port", std::to_string(m.udp_port));
  line(out, "relay_ip", toml_string(m.relay_ip));
  line(out, "relay_port_min", std::to_string(m.relay_port_min));
  line(out, "relay_port_max", std::to_string(m.relay_port_max));
  // Entries need table headers of their own, which can only follow the whole media table.
  if (m.ice_servers.empty()) line(out, "ice_servers", "[]");
  // Must stay ahead of the loop: after a `[[media.ice_servers]]` header this key would land in
  // that entry.
  line(out, "max_voice_participants", std::to_string(m.max_voice_participants));
  for (const auto& ice : m.ice_servers) {
    out += "\n[[media.ice_servers]]\n";
    line(out, "urls", toml_array(ice.urls));
    // An absent value is left out, while one that is present but empty is still written as an
    // empty string.
    if (ice.username) line(out, "username", toml_string(*ice.username));
    if (ice.credential) line(out, "credential", toml_string(*ice.credential));
  }

  const auto& l = cfg.limits;
  out += "\n[limits]\n";
  line(out, "max_connections", std::to_string(l.max_connections));
  line(out, "max_connections_per_ip", std::to_string(l.max_connections_per_ip));
  line(out, "ops_per_sec", toml_float(l.ops_per_sec));
  line(out, "ops_burst", toml_float(l.ops_burst));
  line(out, "messages_per_sec", toml_float(l.messages_per_sec));
  line(out, "messages_burst", toml_float(l.messages_burst));
  line(out, "auth_per_min", toml_float(l.auth_per_min));
  line(out, "auth_burst", toml_float(l.auth_burst));
  line(out, "session_days", std::to_string(l.session_days));

  out += "\n[log]\n";
  line(out, "level", toml_string(cfg.log.level));
  line(out, "max_files", std::to_string(cfg.log.max_files));
  return out;
}

std::optional<ConfigError> save(const Config& cfg, const std::filesystem::path& path) {
  // Validation comes before the file system is touched, so a rejected configuration leaves the
  // existing file and the temporary one as they were.
  auto messages = validate(cfg);
  if (!messages.empty()) return ConfigError{ConfigError::Kind::Invalid, {}, std::move(messages)};

  const std::string text = render(cfg);
  std::filesystem::path tmp = path;
  // Only the last extension is swapped: `server.toml` gives `server.toml.tmp` in the same
  // directory, as rename() cannot move a file across file systems.
  tmp.replace_extension("toml.tmp");

  // O_TRUNC clears what an earlier failed save may have left behind.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return io_failure(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // write() may take fewer bytes than offered, so the loop resumes at done, and a call
    // interrupted by a signal is repeated.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return io_failure(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some write errors surface only at close(); checking it before the rename keeps the old file in
  // place then.
  if (::close(fd) != 0) return io_failure(errno);

  // The rename replaces the file in one step: a reader sees the old or the new text, never
  // a partial one. On failure the new text stays in the temporary file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return io_failure(errno);
  return std::nullopt;
}

}  // namespace korvo::config
