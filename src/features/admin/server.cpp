#include "features/admin/server.hpp"

// g++ 12 takes the frame release of some of these coroutines for a mismatched new/delete:
// asio allocates and frees coroutine frames through one matched pair of its own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "db/db.hpp"
#include "features/admin/common.hpp"
#include "features/admin/proc_stats.hpp"
#include "model/permissions.hpp"
#include "model/text.hpp"
#include "net/listener.hpp"
#include "state/app_state.hpp"
#include "state/permissions.hpp"
#include "state/records.hpp"
#include "state/settings_write.hpp"
#include "store/audit.hpp"
#include "store/invites.hpp"

namespace korvo {

std::span<const std::string_view> variant_names(RegistrationMode) {
  static constexpr std::string_view words[] = {"closed", "invite", "approval", "open"};
  return words;
}

}  // namespace korvo

namespace korvo::admin {

namespace {

using nlohmann::json;

std::uint64_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// The share of the whole machine the process used since the previous call (of anybody);
// none on the first call, for a clock that did not advance, or without the CPU time.
std::optional<double> sample_cpu_percent(AppState& state) {
  const auto now = std::chrono::steady_clock::now();
  const auto cpu = process_cpu_time_us();
  if (!cpu) return std::nullopt;
  auto sample = state.cpu_sample.lock();
  std::optional<double> out;
  if ((*sample) && now > (*sample)->at) {
    const double wall = std::chrono::duration<double>(now - (*sample)->at).count();
    const double used =
        *cpu > (*sample)->cpu_time_us ? static_cast<double>(*cpu - (*sample)->cpu_time_us) / 1e6 : 0.0;
    const double value = round_one_decimal(used / wall / processor_count() * 100.0);
    if (std::isfinite(value)) out = value;
  }
  if (!(*sample) || now > (*sample)->at) (*sample) = admin::CpuSample{now, *cpu};
  return out;
}

int level_rank(std::string_view level) {
  if (level == "ERROR") return 1;
  if (level == "WARN") return 2;
  if (level == "INFO") return 3;
  if (level == "DEBUG") return 4;
  if (level == "TRACE") return 5;
  return 0;
}

}  // namespace

const korvo::json::Record& ServerUpdate::record() {
  static const korvo::json::Record r = korvo::json::describe<ServerUpdate>("ServerUpdate")
                                   .field("name", &ServerUpdate::name)
                                   .field("description", &ServerUpdate::description)
                                   .field("registration_mode", &ServerUpdate::registration_mode)
                                   .field("uploads_enabled", &ServerUpdate::uploads_enabled)
                                   .field("max_upload_mb", &ServerUpdate::max_upload_mb)
                                   .field("max_storage_mb", &ServerUpdate::max_storage_mb)
                                   .field("retention_days", &ServerUpdate::retention_days);
  return r;
}

const korvo::json::Record& LogsReq::record() {
  static const korvo::json::Record r =
      korvo::json::describe<LogsReq>("LogsReq").field("limit", &LogsReq::limit).field("level", &LogsReq::level);
  return r;
}

const korvo::json::Record& AuditReq::record() {
  static const korvo::json::Record r = korvo::json::describe<AuditReq>("AuditReq").field("before", &AuditReq::before);
  return r;
}

json settings_json(const ServerSettings& s) {
  json j = json::object();
  j["name"] = s.name;
  j["description"] = s.description;
  j["icon"] = s.icon ? json(*s.icon) : json(nullptr);
  j["registration_mode"] = std::string(registration_mode_name(s.registration_mode));
  j["uploads_enabled"] = s.uploads_enabled;
  j["max_upload_mb"] = s.max_upload_mb;
  j["max_storage_mb"] = s.max_storage_mb;
  j["retention_days"] = s.retention_days;
  return j;
}

std::optional<int> log_level_filter(std::string_view level) {
  std::string lower;
  for (char c : level) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  std::string_view digits = level;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 5) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

double round_one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

boost::asio::awaitable<ws::OpResult> op_server_settings(ws::OpContext& ctx, korvo::json::RawJson) {
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_SERVER); !ok) co_return std::unexpected(ok.error());
  const config::Config& cfg = state.config;
  json view = json::object();
  view["bind"] = cfg.bind;
  view["port"] = cfg.port;
  view["public_host"] = cfg.public_host;
  view["exposed"] = is_bind_exposed(cfg.bind);
  view["tls"] = cfg.tls.enabled;
  view["fingerprint"] = state.tls_fingerprint ? json(*state.tls_fingerprint) : json(nullptr);
  view["stun"] = cfg.media.stun_enabled;
  view["turn"] = cfg.media.turn_enabled;
  view["udp_port"] = cfg.media.udp_port;
  co_return json{{"config", std::move(view)}, {"settings", settings_json(state.settings())}};
}

boost::asio::awaitable<ws::OpResult> op_server_update(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ServerUpdate>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_SERVER); !ok) co_return std::unexpected(ok.error());
  ServerUpdate u = std::move(*req);
  if (u.name) {
    auto n = validate_name(*u.name, 64, "Servername");
    if (!n) co_return std::unexpected(std::move(n.error()));
    u.name = std::move(*n);
  }
  if (u.description) {
    auto t = validate_text(*u.description, 500, true, "Beschreibung");
    if (!t) co_return std::unexpected(std::move(t.error()));
    u.description = std::move(*t);
  }
  if (u.max_upload_mb && (*u.max_upload_mb < 1 || *u.max_upload_mb > 2048)) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Upload-Limit: 1 bis 2048 MB"));
  }
  if (u.max_storage_mb && (*u.max_storage_mb < 1 || *u.max_storage_mb > 1000000)) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Speicherlimit ungültig"));
  }
  if (u.retention_days && *u.retention_days > 36500) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Aufbewahrung: höchstens 36500 Tage"));
  }
  // Applied to the settings as they are when the write runs, through the one serialised
  // writer, so an icon upload at the same moment is not lost.
  std::function<void(ServerSettings&)> apply = [u](ServerSettings& s) {
    if (u.name) s.name = *u.name;
    if (u.description) s.description = *u.description;
    if (u.registration_mode) s.registration_mode = *u.registration_mode;
    if (u.uploads_enabled) s.uploads_enabled = *u.uploads_enabled;
    if (u.max_upload_mb) s.max_upload_mb = *u.max_upload_mb;
    if (u.max_storage_mb) s.max_storage_mb = *u.max_storage_mb;
    if (u.retention_days) s.retention_days = *u.retention_days;
  };
  auto changed = co_await http::settings_write(state, std::move(apply));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  const ServerSettings& after = changed->after;
  ctx.audit("server.update", "server",
            "registration:" + std::string(registration_mode_display(after.registration_mode)) +
                " uploads:" + (after.uploads_enabled ? "true" : "false"));
  state.hub.broadcast_all(ws::encode_event("server.updated", server_info_json(state)));
  co_return settings_json(after);
}

boost::asio::awaitable<ws::OpResult> op_server_stats(ws::OpContext& ctx, korvo::json::RawJson) {
  AppState& state = *ctx.state;
  {
    const auto snap = state.snapshot();
    if ((base_permissions(*snap, ctx.user_id) & (perm::MANAGE_SERVER | perm::VIEW_AUDIT_LOG)) == 0) {
      co_return std::unexpected(ApiError::permission_denied());
    }
  }
  auto count = [](db::Connection& conn) { return store::message_stats(conn); };
  auto totals = co_await state.db->call(std::move(count));
  if (!totals) co_return std::unexpected(std::move(totals.error()));
  const auto db_file = state.data_dir / db::kDatabaseFile;
  auto wal_file = db_file;
  wal_file += "-wal";
  const std::uint64_t db_bytes = file_size_or_zero(db_file) + file_size_or_zero(wal_file);
  const std::optional<double> cpu = sample_cpu_percent(state);
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.started_at);
  const std::optional<std::uint64_t> memory = process_resident_bytes();

  json out = json::object();
  out["version"] = kServerVersion;
  out["uptime_secs"] = static_cast<std::uint64_t>(uptime.count());
  out["connections"] = state.hub.connection_count();
  out["online_users"] = state.hub.online_user_ids().size();
  out["voice_participants"] = state.voice.lock()->seats.size();
  out["memory_bytes"] = memory ? json(*memory) : json(nullptr);
  out["cpu_percent"] = cpu ? json(*cpu) : json(nullptr);
  out["db_bytes"] = db_bytes;
  out["uploads_bytes"] = totals->uploads_bytes;
  out["messages"] = totals->messages;
  co_return out;
}

boost::asio::awaitable<ws::OpResult> op_server_logs(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<LogsReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_SERVER); !ok) co_return std::unexpected(ok.error());
  const std::optional<int> min = req->level ? log_level_filter(*req->level) : std::nullopt;
  const std::uint64_t count = req->limit ? std::min<std::uint64_t>(*req->limit, 1000) : 300;
  std::vector<log::LogRecord> kept;
  for (log::LogRecord& r : log::LogBuffer::instance().snapshot()) {
    const int rank = level_rank(r.level);
    if (min && rank != 0 && rank > *min) continue;
    kept.push_back(std::move(r));
  }
  const std::size_t skip = kept.size() > count ? kept.size() - count : 0;
  json out = json::array();
  for (std::size_t i = skip; i < kept.size(); ++i) {
    out.push_back(
        json{{"level", kept[i].level}, {"target", kept[i].target}, {"message", kept[i].message}, {"ts", kept[i].ts}});
  }
  co_return out;
}

boost::asio::awaitable<ws::OpResult> op_audit_list(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<AuditReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::VIEW_AUDIT_LOG); !ok) co_return std::unexpected(ok.error());
  auto page = [before = req->before](db::Connection& conn) { return store::list_audit(conn, before); };
  auto rows = co_await state.db->call(std::move(page));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  json out = json::array();
  for (const AuditEntry& e : *rows) {
    out.push_back(json{{"id", e.id},
                       {"ts", e.ts},
                       {"actor_id", e.actor_id ? json(*e.actor_id) : json(nullptr)},
                       {"action", e.action},
                       {"target", e.target},
                       {"detail", e.detail}});
  }
  co_return out;
}

}  // namespace korvo::admin
