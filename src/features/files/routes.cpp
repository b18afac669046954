// Attachments, avatars and the server icon.
#include <nlohmann/json.hpp>

#include "features/files/routes.hpp"
#include "base/blocking.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "features/files/serve.hpp"
#include "features/files/sniff.hpp"
#include "features/files/upload.hpp"
#include "net/http/errors.hpp"
#include "state/app_state.hpp"
#include "state/files.hpp"
#include "state/permissions.hpp"
#include "state/events.hpp"
#include "state/session.hpp"
#include "state/settings_write.hpp"
#include "store/files.hpp"
#include "store/users.hpp"

namespace korvo::http {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kImageCap = 2 * kMiB;

Response bare_not_found() { return Response(404); }

// Streams an image body into a new file of the image folder and checks its type.
boost::asio::awaitable<std::expected<std::string, ApiError>> read_image_upload(AppState& state, BodySource& body,
                                                                              std::string prefix) {
  std::string name = prefix + "-" + random_hex(8);
  auto path = files::image_file_path(state, name);
  if (!path) co_return std::unexpected(ApiError::internal());
  auto written = co_await files::write_upload_stream(body, *path, kImageCap, state.blocking);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (!files::sniff_image_mime(written->head)) {
    co_await files::remove_file_quietly(state.blocking, *path);
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Nur PNG, JPEG, GIF oder WebP sind erlaubt"));
  }
  co_return name;
}

}  // namespace

boost::asio::awaitable<Response> route_files_upload(AppState& state, const RequestHead& req, UploadQuery query,
                                                    BodySource& body) {
  if (!state.upload_limiter.check(req.peer.address())) co_return error_response(ApiError::rate_limited());
  auto caller = co_await auth::require_session(state, req.headers);
  if (!caller) co_return error_response(caller.error());
  const ServerSettings settings = state.settings();
  if (!settings.uploads_enabled) {
    co_return error_response(
        ApiError(ErrorKind::UploadsDisabled, "Dateiuploads sind auf diesem Server deaktiviert"));
  }
  // An invisible channel answers as an unknown one; a visible one without ATTACH_FILES is
  // PERMISSION_DENIED.
  if (auto allowed = require_channel_perm(state, caller->id, query.channel_id, perm::ATTACH_FILES); !allowed) {
    co_return error_response(allowed.error());
  }
  const std::uint64_t limit = std::uint64_t{settings.max_upload_mb} * kMiB;
  const auto declared = files::parse_content_length(req.headers);
  if (declared && *declared > limit) {
    co_return error_response(
        ApiError(ErrorKind::TooLarge, "Datei ist größer als " + std::to_string(settings.max_upload_mb) + " MB"));
  }
  auto used_row = co_await store::attachment_storage_used(*state.db);
  if (!used_row) co_return error_response(used_row.error());
  const std::uint64_t used = *used_row < 0 ? 0 : static_cast<std::uint64_t>(*used_row);
  const std::uint64_t quota = std::uint64_t{settings.max_storage_mb} * kMiB;
  if (used + declared.value_or(0) > quota) {
    co_return error_response(ApiError(ErrorKind::StorageFull, "Speicherplatz des Servers ist erschöpft"));
  }
  std::string name = files::sanitize_filename(query.filename);
  std::string id = random_hex(16);
  const std::uint64_t room = used >= quota ? 0 : quota - used;
  const std::uint64_t cap = std::min(limit, room);
  const auto uploads = state.data_dir / "uploads";
  const auto tmp_path = uploads / ("tmp-" + id);
  const auto final_path = uploads / id;

  auto written = co_await files::write_upload_stream(body, tmp_path, cap, state.blocking);
  if (!written) co_return error_response(written.error());
  std::string mime;
  if (auto m = files::sniff_image_mime(written->head)) mime = *m;
  else if (auto a = files::sniff_audio_mime(written->head, name)) mime = *a;
  else mime = "application/octet-stream";

  auto job1 = [&tmp_path, &final_path] {
    std::error_code ec;
    std::filesystem::rename(tmp_path, final_path, ec);
    return ec;
  };
  auto moved = co_await on_blocking_pool(state.blocking, std::move(job1));
  if (!moved) co_return error_response(ApiError::internal());
  if (*moved) co_return error_response(ApiError::from_io(*moved));

  store::NewAttachment row{id, query.channel_id, caller->id, name, static_cast<std::int64_t>(written->size), mime};
  auto inserted = co_await store::insert_attachment(*state.db, std::move(row));
  if (!inserted) {
    co_await files::remove_file_quietly(state.blocking, final_path);
    co_return error_response(inserted.error());
  }
  log::debug("quill_server::http", "file uploaded", {{"user", caller->username}, {"size", written->size}});
  nlohmann::json j = nlohmann::json::object();
  j["id"] = id;
  j["filename"] = name;
  j["size"] = written->size;
  j["mime"] = mime;
  co_return json_ok(j);
}

boost::asio::awaitable<Response> route_files_download(AppState& state, const RequestHead& req, std::string id) {
  auto caller = co_await auth::require_session(state, req.headers);
  if (!caller) co_return error_response(caller.error());
  const ApiError missing = ApiError::not_found("Datei");
  if (!files::is_attachment_id(id)) co_return error_response(missing);
  auto row = co_await store::load_attachment(*state.db, id);
  if (!row || !*row) co_return error_response(missing);
  const store::AttachmentRecord& rec = **row;
  if (rec.message_id) {
    auto snap = state.snapshot();
    if ((channel_permissions(*snap, caller->id, rec.channel_id, now_ms()) & perm::VIEW_CHANNEL) == 0) {
      co_return error_response(missing);
    }
  } else if (caller->id != rec.uploader_id) {
    co_return error_response(missing);
  }
  auto path = files::attachment_file_path(state, rec.id);
  if (!path) co_return error_response(missing);
  const bool inline_type = rec.mime.starts_with("image/");
  std::string disposition = std::string(inline_type ? "inline" : "attachment") + "; filename*=UTF-8''" +
                            files::encode_filename_star(rec.filename);
  co_return files::file_response(*path, rec.mime, disposition, &state.blocking);
}

boost::asio::awaitable<Response> route_avatar_upload(AppState& state, const RequestHead& req, BodySource& body) {
  if (!state.upload_limiter.check(req.peer.address())) co_return error_response(ApiError::rate_limited());
  auto caller = co_await auth::require_session(state, req.headers);
  if (!caller) co_return error_response(caller.error());
  std::string prefix = std::to_string(caller->id);
  auto name = co_await read_image_upload(state, body, std::move(prefix));
  if (!name) co_return error_response(name.error());
  auto changed = co_await store::set_avatar(*state.db, caller->id, *name);
  if (!changed) {
    // The job is one transaction: after a failure no row names the new file.
    files::remove_image_file(state, *name);
    co_return error_response(changed.error());
  }
  if (changed->old_name) files::remove_image_file(state, *changed->old_name);
  if (changed->user) broadcast_member_updated(state, *changed->user);
  nlohmann::json j = nlohmann::json::object();
  j["avatar"] = *name;
  co_return json_ok(j);
}

boost::asio::awaitable<Response> route_avatar_delete(AppState& state, const RequestHead& req) {
  auto caller = co_await auth::require_session(state, req.headers);
  if (!caller) co_return error_response(caller.error());
  auto changed = co_await store::clear_avatar(*state.db, caller->id);
  if (!changed) co_return error_response(changed.error());
  if (changed->old_name) files::remove_image_file(state, *changed->old_name);
  if (changed->user) broadcast_member_updated(state, *changed->user);
  co_return json_ok(nlohmann::json::object());
}

boost::asio::awaitable<Response> route_avatars_get(AppState& state, const RequestHead& req, std::int64_t user_id) {
  auto caller = co_await auth::require_session(state, req.headers);
  if (!caller) co_return error_response(caller.error());
  auto loaded = co_await store::load_user(*state.db, user_id);
  if (!loaded || !*loaded || !(*loaded)->avatar) co_return bare_not_found();
  co_return files::serve_image(state, *(*loaded)->avatar);
}

boost::asio::awaitable<Response> route_icon_get(AppState& state) {
  auto icon = state.settings().icon;
  if (!icon) co_return bare_not_found();
  co_return files::serve_image(state, *icon);
}

boost::asio::awaitable<Response> route_icon_upload(AppState& state, const RequestHead& req, BodySource& body) {
  if (!state.upload_limiter.check(req.peer.address())) co_return error_response(ApiError::rate_limited());
  auto caller = co_await auth::require_session(state, req.headers);
  if (!caller) co_return error_response(caller.error());
  if (auto allowed = require_perm(state, caller->id, perm::MANAGE_SERVER); !allowed) {
    co_return error_response(allowed.error());
  }
  std::string prefix = "icon";
  auto name = co_await read_image_upload(state, body, std::move(prefix));
  if (!name) co_return error_response(name.error());
  std::function<void(ServerSettings&)> set_icon = [icon = *name](ServerSettings& s) { s.icon = icon; };
  auto changed = co_await settings_write(state, std::move(set_icon));
  if (!changed) {
    files::remove_image_file(state, *name);
    co_return error_response(changed.error());
  }
  if (changed->before.icon && *changed->before.icon != *name) files::remove_image_file(state, *changed->before.icon);
  broadcast_server_updated(state);
  nlohmann::json j = nlohmann::json::object();
  j["icon"] = *name;
  co_return json_ok(j);
}

}  // namespace korvo::http
