#pragma once
// The server pages: "server.settings", "server.update", "server.stats", "server.logs" and
// "audit.list".
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"
#include "store/settings.hpp"

namespace korvo::admin {

struct ServerUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<RegistrationMode> registration_mode;
  std::optional<bool> uploads_enabled;
  std::optional<std::uint32_t> max_upload_mb;
  std::optional<std::uint32_t> max_storage_mb;
  std::optional<std::uint32_t> retention_days;
  static const korvo::json::Record& record();
};

struct LogsReq {
  std::optional<std::uint64_t> limit;  // none: 300; at most 1000
  std::optional<std::string> level;    // none or unreadable: no filter
  static const korvo::json::Record& record();
};

struct AuditReq {
  std::optional<std::int64_t> before;
  static const korvo::json::Record& record();
};

// The settings as replies carry them (keys in byte order).
nlohmann::json settings_json(const ServerSettings& s);

// The least severe level a log view filter lets through, 1 (error) to 5 (trace): a number
// 1..5 (leading zeros and one "+" allowed) or a level word in any case; none otherwise.
std::optional<int> log_level_filter(std::string_view level);

// One decimal of a percentage, halves away from zero.
double round_one_decimal(double v);

boost::asio::awaitable<ws::OpResult> op_server_settings(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_server_update(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_server_stats(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_server_logs(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_audit_list(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::admin

namespace korvo {
// The four JSON words of the mode, for the request reader.
std::span<const std::string_view> variant_names(RegistrationMode);
}  // namespace korvo
