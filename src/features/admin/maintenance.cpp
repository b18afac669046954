#include "features/admin/maintenance.hpp"

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/blocking.hpp"
#include "base/log/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "features/admin/common.hpp"
#include "state/app_state.hpp"
#include "store/backup.hpp"

namespace korvo::admin {

namespace {

using nlohmann::json;

// The restart is asked for once the reply has been handed to the connection: posted behind
// the running operation on the connection's executor, so the caller's reply is queued
// before the shutdown queues its close.
void request_restart_after_reply(const ws::OpContext& ctx) {
  boost::asio::post(ctx.executor, [state = ctx.state] { state->restart_signal.send(); });
}

// The outcome of the file-system steps of a backup, taken off the worker threads.
struct WrittenSize {
  std::optional<std::uint64_t> size;
  std::error_code ec;
};

}  // namespace

const korvo::json::Record& RestoreReq::record() {
  static const korvo::json::Record r = korvo::json::describe<RestoreReq>("RestoreReq").field("name", &RestoreReq::name);
  return r;
}

boost::asio::awaitable<ws::OpResult> op_server_restart(ws::OpContext& ctx, korvo::json::RawJson) {
  if (auto ok = require_owner(ctx); !ok) co_return std::unexpected(ok.error());
  ctx.audit("server.restart", "server", "");
  request_restart_after_reply(ctx);
  co_return empty_object();
}

boost::asio::awaitable<ws::OpResult> op_backup_create(ws::OpContext& ctx, korvo::json::RawJson) {
  if (auto ok = require_owner(ctx); !ok) co_return std::unexpected(ok.error());
  AppState& state = *ctx.state;
  const std::filesystem::path data_dir = state.data_dir;
  auto make_dir = [data_dir] { return maintenance::ensure_backups_dir(data_dir); };
  auto dir = co_await on_blocking_pool(state.blocking, std::move(make_dir));
  if (!dir) co_return std::unexpected(ApiError::internal());
  if (!*dir) co_return std::unexpected(ApiError::from_io(dir->error()));

  const std::string name = maintenance::backup_file_name(now_ms());
  const std::filesystem::path path = **dir / name;
  auto write_copy = [target = path.string()](db::Connection& conn) { return store::vacuum_into(conn, target); };
  auto written = co_await state.db->call(std::move(write_copy));
  if (!written) co_return std::unexpected(std::move(written.error()));

  auto size_and_trim = [path, data_dir] {
    WrittenSize out;
    const auto n = std::filesystem::file_size(path, out.ec);
    if (!out.ec) out.size = static_cast<std::uint64_t>(n);
    maintenance::trim_backups(data_dir);
    return out;
  };
  auto sized = co_await on_blocking_pool(state.blocking, std::move(size_and_trim));
  if (!sized) co_return std::unexpected(ApiError::internal());
  if (!sized->size) co_return std::unexpected(ApiError::from_io(sized->ec));
  maintenance::log_backup_created(name, *sized->size);
  ctx.audit("backup.create", name, "");
  co_return maintenance::BackupInfo{name, *sized->size, now_ms()}.serialize();
}

boost::asio::awaitable<ws::OpResult> op_backup_list(ws::OpContext& ctx, korvo::json::RawJson) {
  if (auto ok = require_owner(ctx); !ok) co_return std::unexpected(ok.error());
  AppState& state = *ctx.state;
  auto read_folder = [data_dir = state.data_dir] { return maintenance::list_backups(data_dir); };
  auto list = co_await on_blocking_pool(state.blocking, std::move(read_folder));
  json out = json::array();
  if (list) {
    for (const auto& b : *list) out.push_back(b.serialize());
  }
  co_return out;
}

boost::asio::awaitable<ws::OpResult> op_backup_restore(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<RestoreReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (auto ok = require_owner(ctx); !ok) co_return std::unexpected(ok.error());
  if (!maintenance::is_valid_backup_name(req->name)) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Ungültiger Sicherungsname"));
  }
  AppState& state = *ctx.state;
  const std::filesystem::path data_dir = state.data_dir;
  const std::filesystem::path file = data_dir / maintenance::kBackupsDir / req->name;
  const std::int64_t actor = ctx.user_id;
  const std::string name = req->name;

  enum class Outcome { Missing, Refused, Staged };
  struct Staging {
    Outcome outcome = Outcome::Missing;
    std::string refusal;
  };
  // Checking and copying a whole database is blocking work: it runs off the worker threads.
  // The audit entry goes into the staged copy, the database the next start runs on.
  auto check_and_stage = [file, data_dir, actor, name] {
    Staging out;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return out;
    if (auto refusal = maintenance::prepare_restore(file, data_dir)) {
      out.outcome = Outcome::Refused;
      out.refusal = std::move(*refusal);
      return out;
    }
    maintenance::audit_into_staged_restore(data_dir, actor, "backup.restore", name, "");
    out.outcome = Outcome::Staged;
    return out;
  };
  auto staged = co_await on_blocking_pool(state.blocking, std::move(check_and_stage));
  if (!staged) co_return std::unexpected(ApiError::internal());
  if (staged->outcome == Outcome::Missing) co_return std::unexpected(ApiError::not_found("Sicherung"));
  if (staged->outcome == Outcome::Refused) co_return std::unexpected(ApiError(ErrorKind::Validation, staged->refusal));
  log::info("quill_server::ws", "audit", {{"actor", ctx.user_name}, {"action", "backup.restore"}, {"target", name}});

  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
  boost::system::error_code ec;
  co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  request_restart_after_reply(ctx);
  co_return json{{"restarting", true}};
}

}  // namespace korvo::admin
