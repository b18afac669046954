#include "store/settings.hpp"

#include <array>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "db/db.hpp"

namespace korvo {

namespace {

struct ModeNames {
  RegistrationMode mode;
  std::string_view name;
  std::string_view display;
};
constexpr std::array<ModeNames, 4> kModes{{
    {RegistrationMode::Closed, "closed", "Closed"},
    {RegistrationMode::Invite, "invite", "Invite"},
    {RegistrationMode::Approval, "approval", "Approval"},
    {RegistrationMode::Open, "open", "Open"},
}};

// Field order of the stored object and of the array form.
constexpr std::array<std::string_view, 8> kFields{
    "name", "description", "registration_mode", "uploads_enabled",
    "max_upload_mb", "max_storage_mb", "retention_days", "icon",
};
constexpr std::size_t kModeField = 2;

bool is_known_field(std::string_view key) {
  return std::find(kFields.begin(), kFields.end(), key) != kFields.end();
}

// A pass over the raw text that sees what the parsed value hides: a member given twice,
// and how many keys the object form of the mode holds.
class KeyScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool duplicate_known = false;
  int mode_object_keys = 0;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    value();
    ++depth_;
    if (depth_ == 2 && in_mode_slot()) {
      in_mode_object_ = true;
      mode_object_keys = 0;
    }
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      if (!seen_.insert(k).second && is_known_field(k)) duplicate_known = true;
      top_key_ = k;
    } else if (depth_ == 2 && in_mode_object_) {
      ++mode_object_keys;
    }
    return true;
  }
  bool end_object() override {
    if (depth_ == 2) in_mode_object_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value();
    ++depth_;
    if (depth_ == 1) top_array_ = true;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    if (depth_ == 1 && top_array_) ++top_index_;
    return true;
  }
  bool in_mode_slot() const {
    return top_array_ ? top_index_ == static_cast<std::int64_t>(kModeField) : top_key_ == kFields[kModeField];
  }

  int depth_ = 0;
  bool top_array_ = false;
  std::int64_t top_index_ = -1;
  std::string top_key_;
  std::set<std::string, std::less<>> seen_;
  bool in_mode_object_ = false;
};

bool read_u32(const nlohmann::json& v, std::uint32_t& out) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > kMax) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(kMax)) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return false;
}

// Sets field i from v; false when v does not fit the field.
bool read_field(std::size_t i, const nlohmann::json& v, int mode_object_keys, ServerSettings& s) {
  switch (i) {
    case 0:
      if (!v.is_string()) return false;
      s.name = v.get<std::string>();
      return true;
    case 1:
      if (!v.is_string()) return false;
      s.description = v.get<std::string>();
      return true;
    case 2: {
      std::optional<RegistrationMode> mode;
      if (v.is_string()) {
        mode = registration_mode_from_name(v.get_ref<const std::string&>());
      } else if (v.is_object() && mode_object_keys == 1 && v.size() == 1 && v.begin().value().is_null()) {
        mode = registration_mode_from_name(v.begin().key());
      }
      if (!mode) return false;
      s.registration_mode = *mode;
      return true;
    }
    case 3:
      if (!v.is_boolean()) return false;
      s.uploads_enabled = v.get<bool>();
      return true;
    case 4: return read_u32(v, s.max_upload_mb);
    case 5: return read_u32(v, s.max_storage_mb);
    case 6: return read_u32(v, s.retention_days);
    case 7:
      if (v.is_null()) {
        s.icon.reset();
        return true;
      }
      if (!v.is_string()) return false;
      s.icon = v.get<std::string>();
      return true;
    default: return false;
  }
}

}  // namespace

std::string_view registration_mode_name(RegistrationMode mode) {
  return kModes[static_cast<std::size_t>(mode)].name;
}

std::string_view registration_mode_display(RegistrationMode mode) {
  return kModes[static_cast<std::size_t>(mode)].display;
}

std::optional<RegistrationMode> registration_mode_from_name(std::string_view name) {
  for (const auto& m : kModes) {
    if (m.name == name) return m.mode;
  }
  return std::nullopt;
}

void to_json(nlohmann::json& j, RegistrationMode mode) { j = std::string(registration_mode_name(mode)); }

void from_json(const nlohmann::json& j, RegistrationMode& mode) {
  std::optional<RegistrationMode> m;
  if (j.is_string()) m = registration_mode_from_name(j.get_ref<const std::string&>());
  if (!m) throw nlohmann::json::type_error::create(302, "unknown registration mode", &j);
  mode = *m;
}

std::string server_settings_text(const ServerSettings& s) {
  // Written by hand because the stored member order is fixed, not sorted.
  auto str = [](std::string_view v) {
    return nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out;
  out.reserve(160 + s.name.size() + s.description.size());
  out += "{\"name\":" + str(s.name);
  out += ",\"description\":" + str(s.description);
  out += ",\"registration_mode\":" + str(registration_mode_name(s.registration_mode));
  out += ",\"uploads_enabled\":";
  out += s.uploads_enabled ? "true" : "false";
  out += ",\"max_upload_mb\":" + std::to_string(s.max_upload_mb);
  out += ",\"max_storage_mb\":" + std::to_string(s.max_storage_mb);
  out += ",\"retention_days\":" + std::to_string(s.retention_days);
  out += ",\"icon\":" + (s.icon ? str(*s.icon) : std::string("null"));
  out += "}";
  return out;
}

std::optional<ServerSettings> parse_server_settings(std::string_view text) {
  KeyScan scan;
  if (!nlohmann::json::sax_parse(text, &scan, nlohmann::json::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  if (scan.duplicate_known) return std::nullopt;
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;

  ServerSettings s;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i]);
      if (it != value.end() && !read_field(i, *it, scan.mode_object_keys, s)) return std::nullopt;
    }
    return s;
  }
  if (value.is_array()) {
    if (value.size() > kFields.size()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!read_field(i, value[i], scan.mode_object_keys, s)) return std::nullopt;
    }
    return s;
  }
  return std::nullopt;
}

namespace store {

std::expected<ServerSettings, ApiError> read_server_settings(db::Connection& conn) {
  return db::catch_db([&]() -> std::expected<ServerSettings, ApiError> {
    auto stmt = conn.prepare("SELECT value FROM settings WHERE key='server'");
    if (!stmt.step()) return ServerSettings{};
    const std::string text = stmt.column_text(0);
    if (auto parsed = parse_server_settings(text)) return *parsed;
    // Left in place: an administrator's next save replaces it, and until then the stored
    // text stays there to be looked at.
    log::error("quill_server::db", "stored server settings unreadable, using defaults");
    return ServerSettings{};
  });
}

std::expected<void, ApiError> save_server_settings(db::Connection& conn, const ServerSettings& settings) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    conn.prepare(
            "INSERT INTO settings (key, value) VALUES ('server', ?1) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind_all(server_settings_text(settings))
        .run();
    return {};
  });
}

std::expected<std::optional<std::string>, ApiError> get_setting(db::Connection& conn, std::string_view key) {
  return db::catch_db([&]() -> std::expected<std::optional<std::string>, ApiError> {
    auto stmt = conn.prepare("SELECT value FROM settings WHERE key=?1");
    stmt.bind_all(key);
    if (!stmt.step()) return std::optional<std::string>();
    return std::optional<std::string>(stmt.column_text(0));
  });
}

std::expected<void, ApiError> upsert_setting(db::Connection& conn, std::string_view key, std::string_view value) {
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    conn.prepare(
            "INSERT INTO settings (key, value) VALUES (?1, ?2) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind_all(key, value)
        .run();
    return {};
  });
}

}  // namespace store
}  // namespace korvo
