#pragma once
// The server settings and the `settings` table of named values.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error/api_error.hpp"
#include "db/sqlite.hpp"

namespace korvo {

enum class RegistrationMode : std::uint8_t { Closed, Invite, Approval, Open };

// The JSON word: "closed", "invite", "approval", "open".
std::string_view registration_mode_name(RegistrationMode mode);
// The display name used in notices and audit details: "Closed", "Invite", "Approval", "Open".
std::string_view registration_mode_display(RegistrationMode mode);
// The mode for exactly one of the four JSON words (lower case); anything else is none.
std::optional<RegistrationMode> registration_mode_from_name(std::string_view name);

// JSON form: the mode's word. Reading anything but one of the four words throws
// nlohmann::json::type_error.
void to_json(nlohmann::json& j, RegistrationMode mode);
void from_json(const nlohmann::json& j, RegistrationMode& mode);

struct ServerSettings {
  std::string name = "Korvo-Server";
  std::string description;
  RegistrationMode registration_mode = RegistrationMode::Invite;
  bool uploads_enabled = true;
  std::uint32_t max_upload_mb = 25;
  std::uint32_t max_storage_mb = 2048;
  std::uint32_t retention_days = 0;
  std::optional<std::string> icon;

  bool operator==(const ServerSettings&) const = default;
};

// The stored text: one compact JSON object with the members name, description,
// registration_mode, uploads_enabled, max_upload_mb, max_storage_mb, retention_days, icon,
// in this order.
std::string server_settings_text(const ServerSettings& settings);

// Reads a stored text: an object (unknown members skipped, missing ones defaulted) or an
// array of the values in member order. None when the text is unreadable: not one such
// value, a known member twice, a wrong type, a number outside 0..4294967295, an unknown
// mode or trailing text.
std::optional<ServerSettings> parse_server_settings(std::string_view text);

namespace store {

// The "server" row; defaults when there is none. An unreadable row gives the defaults too,
// is logged as an error and stays stored as it is.
std::expected<ServerSettings, ApiError> read_server_settings(db::Connection& conn);

// Inserts or replaces the "server" row.
std::expected<void, ApiError> save_server_settings(db::Connection& conn, const ServerSettings& settings);

// The value of a named setting, or none.
std::expected<std::optional<std::string>, ApiError> get_setting(db::Connection& conn, std::string_view key);

// Inserts or replaces a named setting.
std::expected<void, ApiError> upsert_setting(db::Connection& conn, std::string_view key, std::string_view value);

}  // namespace store
}  // namespace korvo
