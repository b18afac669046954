// Reading a parsed server.toml into a Config: every key optional, unknown keys skipped, and the
// shared message forms for values that do not fit.
#include <limits>
#include <span>

#include "base/de_messages.hpp"
#include "config/config.hpp"
#include "config/toml.hpp"

namespace korvo::config {
namespace {

using toml::Type;
using toml::Value;

struct Failure {
  toml::Error error;
};

class Reader;

// One key of a record: its name and how its value lands in the record. A record may also be
// given as an array, whose elements are then the values of its keys in this order.
template <class R>
struct Field {
  std::string_view name;
  void (*read)(Reader&, const Value&, R&);
};

std::string describe(const Value& v) {
  switch (v.type) {
    case Type::String: return de::unexpected_string(v.string);
    case Type::Integer: return de::unexpected_integer(v.integer);
    case Type::Float: return de::unexpected_float(v.floating);
    case Type::Boolean: return de::unexpected_bool(v.boolean);
    case Type::Datetime: return de::unexpected_datetime();
    case Type::Array: return de::unexpected_sequence();
    case Type::Table: return de::unexpected_map();
  }
  return de::unexpected_map();
}

class Reader {
 public:
  [[noreturn]] void fail(std::string message, const Value& at) {
    toml::Error e{std::move(message), at.span, {}};
    // Without a position in the text, the key path is all the operator gets.
    if (!at.span) e.keys = path_;
    throw Failure{std::move(e)};
  }

  bool boolean(const Value& v) {
    if (v.type != Type::Boolean) fail(de::invalid_type(describe(v), "a boolean"), v);
    return v.boolean;
  }

  std::string string(const Value& v) {
    if (v.type != Type::String) fail(de::invalid_type(describe(v), "a string"), v);
    return v.string;
  }

  std::uint64_t unsigned_int(const Value& v, std::uint64_t max, std::string_view expected) {
    if (v.type != Type::Integer) fail(de::invalid_type(describe(v), expected), v);
    if (v.integer < 0 || static_cast<std::uint64_t>(v.integer) > max) fail(de::invalid_value(describe(v), expected), v);
    return static_cast<std::uint64_t>(v.integer);
  }

  std::uint16_t u16(const Value& v) {
    return static_cast<std::uint16_t>(unsigned_int(v, std::numeric_limits<std::uint16_t>::max(), "u16"));
  }
  std::uint32_t u32(const Value& v) {
    return static_cast<std::uint32_t>(unsigned_int(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
  }
  std::uint64_t u64(const Value& v) { return unsigned_int(v, std::numeric_limits<std::uint64_t>::max(), "u64"); }

  double f64(const Value& v) {
    if (v.type == Type::Float) return v.floating;
    if (v.type == Type::Integer) return static_cast<double>(v.integer);
    fail(de::invalid_type(describe(v), "f64"), v);
  }

  std::vector<std::string> strings(const Value& v) {
    if (v.type != Type::Array) fail(de::invalid_type(describe(v), "a sequence"), v);
    std::vector<std::string> out;
    out.reserve(v.array.size());
    for (const auto& e : v.array) out.push_back(string(e));
    return out;
  }

  std::vector<IceServer> ice_servers(const Value& v);

  template <class R>
  void record(const Value& v, std::string_view expected, std::span<const Field<R>> fields, std::size_t required,
              R& out) {
    if (v.type == Type::Table) {
      std::vector<bool> seen(fields.size(), false);
      for (std::size_t i = 0; i < v.table.size(); ++i) {
        const std::string& key = v.table.keys[i];
        for (std::size_t f = 0; f < fields.size(); ++f) {
          if (fields[f].name != key) continue;
          path_.push_back(key);
          fields[f].read(*this, v.table.values[i], out);
          path_.pop_back();
          seen[f] = true;
          break;
        }
      }
      for (std::size_t f = 0; f < required; ++f) {
        if (!seen[f]) fail(de::missing_field(fields[f].name), v);
      }
      return;
    }
    if (v.type == Type::Array) {
      if (v.array.size() < required) {
        fail(de::invalid_length(v.array.size(), std::string(expected) + " with " + std::to_string(fields.size()) +
                                                    " elements"),
             v);
      }
      std::size_t n = std::min(v.array.size(), fields.size());
      for (std::size_t f = 0; f < n; ++f) {
        path_.push_back(std::string(fields[f].name));
        fields[f].read(*this, v.array[f], out);
        path_.pop_back();
      }
      return;
    }
    fail(de::invalid_type(describe(v), expected), v);
  }

 private:
  std::vector<std::string> path_;
};

const Field<TlsConfig> kTlsFields[] = {
    {"enabled", [](Reader& r, const Value& v, TlsConfig& c) { c.enabled = r.boolean(v); }},
    {"cert_path", [](Reader& r, const Value& v, TlsConfig& c) { c.cert_path = r.string(v); }},
    {"key_path", [](Reader& r, const Value& v, TlsConfig& c) { c.key_path = r.string(v); }},
};

const Field<IceServer> kIceFields[] = {
    {"urls", [](Reader& r, const Value& v, IceServer& c) { c.urls = r.strings(v); }},
    {"username", [](Reader& r, const Value& v, IceServer& c) { c.username = r.string(v); }},
    {"credential", [](Reader& r, const Value& v, IceServer& c) { c.credential = r.string(v); }},
};

const Field<MediaConfig> kMediaFields[] = {
    {"stun_enabled", [](Reader& r, const Value& v, MediaConfig& c) { c.stun_enabled = r.boolean(v); }},
    {"turn_enabled", [](Reader& r, const Value& v, MediaConfig& c) { c.turn_enabled = r.boolean(v); }},
    {"udp_port", [](Reader& r, const Value& v, MediaConfig& c) { c.udp_port = r.u16(v); }},
    {"relay_ip", [](Reader& r, const Value& v, MediaConfig& c) { c.relay_ip = r.string(v); }},
    {"relay_port_min", [](Reader& r, const Value& v, MediaConfig& c) { c.relay_port_min = r.u16(v); }},
    {"relay_port_max", [](Reader& r, const Value& v, MediaConfig& c) { c.relay_port_max = r.u16(v); }},
    {"ice_servers", [](Reader& r, const Value& v, MediaConfig& c) { c.ice_servers = r.ice_servers(v); }},
    {"max_voice_participants",
     [](Reader& r, const Value& v, MediaConfig& c) { c.max_voice_participants = r.u64(v); }},
};

const Field<LimitsConfig> kLimitsFields[] = {
    {"max_connections", [](Reader& r, const Value& v, LimitsConfig& c) { c.max_connections = r.u64(v); }},
    {"max_connections_per_ip",
     [](Reader& r, const Value& v, LimitsConfig& c) { c.max_connections_per_ip = r.u64(v); }},
    {"ops_per_sec", [](Reader& r, const Value& v, LimitsConfig& c) { c.ops_per_sec = r.f64(v); }},
    {"ops_burst", [](Reader& r, const Value& v, LimitsConfig& c) { c.ops_burst = r.f64(v); }},
    {"messages_per_sec", [](Reader& r, const Value& v, LimitsConfig& c) { c.messages_per_sec = r.f64(v); }},
    {"messages_burst", [](Reader& r, const Value& v, LimitsConfig& c) { c.messages_burst = r.f64(v); }},
    {"auth_per_min", [](Reader& r, const Value& v, LimitsConfig& c) { c.auth_per_min = r.f64(v); }},
    {"auth_burst", [](Reader& r, const Value& v, LimitsConfig& c) { c.auth_burst = r.f64(v); }},
    {"session_days", [](Reader& r, const Value& v, LimitsConfig& c) { c.session_days = r.u32(v); }},
};

const Field<LogConfig> kLogFields[] = {
    {"level", [](Reader& r, const Value& v, LogConfig& c) { c.level = r.string(v); }},
    {"max_files", [](Reader& r, const Value& v, LogConfig& c) { c.max_files = r.u64(v); }},
};

const Field<Config> kConfigFields[] = {
    {"bind", [](Reader& r, const Value& v, Config& c) { c.bind = r.string(v); }},
    {"port", [](Reader& r, const Value& v, Config& c) { c.port = r.u16(v); }},
    {"public_host", [](Reader& r, const Value& v, Config& c) { c.public_host = r.string(v); }},
    {"tls",
     [](Reader& r, const Value& v, Config& c) {
       r.record<TlsConfig>(v, "struct TlsConfig", kTlsFields, 0, c.tls);
     }},
    {"media",
     [](Reader& r, const Value& v, Config& c) {
       r.record<MediaConfig>(v, "struct MediaConfig", kMediaFields, 0, c.media);
     }},
    {"limits",
     [](Reader& r, const Value& v, Config& c) {
       r.record<LimitsConfig>(v, "struct LimitsConfig", kLimitsFields, 0, c.limits);
     }},
    {"log", [](Reader& r, const Value& v, Config& c) { r.record<LogConfig>(v, "struct LogConfig", kLogFields, 0, c.log); }},
};

std::vector<IceServer> Reader::ice_servers(const Value& v) {
  if (v.type != Type::Array) fail(de::invalid_type(describe(v), "a sequence"), v);
  std::vector<IceServer> out;
  out.reserve(v.array.size());
  for (const auto& e : v.array) {
    IceServer s;
    // urls has no default, so an entry needs at least that one element or key.
    record<IceServer>(e, "struct IceServer", kIceFields, 1, s);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::variant<Config, std::string> parse_text(std::string_view text) {
  text = toml::strip_bom(text);
  auto doc = toml::parse(text);
  if (!doc) return toml::render_error(text, doc.error());
  try {
    Reader reader;
    Config cfg;
    reader.record<Config>(*doc, "struct Config", kConfigFields, 0, cfg);
    return cfg;
  } catch (Failure& f) {
    return toml::render_error(text, f.error);
  }
}

}  // namespace korvo::config
