#include "features/admin/channels.hpp"

// g++ 12 takes the frame release of some of these coroutines for a mismatched new/delete:
// asio allocates and frees coroutine frames through one matched pair of its own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "base/blocking.hpp"
#include "db/db.hpp"
#include "features/admin/common.hpp"
#include "model/permissions.hpp"
#include "model/text.hpp"
#include "state/app_state.hpp"
#include "state/files.hpp"
#include "state/permissions.hpp"
#include "state/records.hpp"
#include "state/voice.hpp"
#include "store/channels.hpp"
#include "store/members.hpp"

namespace korvo::admin {

namespace {

using nlohmann::json;

// One optional id, to read the category of ChannelUpdate with the reader's own messages.
struct OptionalId {
  std::optional<std::int64_t> id;
  static const korvo::json::Record& record() {
    static const korvo::json::Record r = korvo::json::describe<OptionalId>("ChannelUpdate").field("category_id", &OptionalId::id);
    return r;
  }
};

// The category change a ChannelUpdate asks for: none (keep), or the new value (none = no category).
std::expected<std::optional<std::optional<std::int64_t>>, ApiError> category_change(const korvo::json::RawJson& raw) {
  if (raw.text.empty()) return std::optional<std::optional<std::int64_t>>{};
  auto read = korvo::json::read_request<OptionalId>("[" + raw.text + "]");
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<std::optional<std::int64_t>>{read->id};
}

std::string channel_target(std::int64_t id) { return "channel:" + std::to_string(id); }

// The channel as the request may change it: not found, or a direct message, answer here.
boost::asio::awaitable<std::expected<Channel, ApiError>> load_manageable_channel(AppState& state,
                                                                                 std::int64_t channel_id) {
  auto load = [channel_id](db::Connection& conn) { return store::load_channel(conn, channel_id); };
  auto loaded = co_await state.db->call(std::move(load));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(ApiError::not_found("Kanal"));
  if ((*loaded)->kind == "dm") co_return std::unexpected(ApiError::permission_denied());
  co_return std::move(**loaded);
}

}  // namespace

const korvo::json::Record& ChannelCreate::record() {
  static const korvo::json::Record r = korvo::json::describe<ChannelCreate>("ChannelCreate")
                                   .field("kind", &ChannelCreate::kind)
                                   .field("name", &ChannelCreate::name)
                                   .field("topic", &ChannelCreate::topic, korvo::json::defaulted)
                                   .field("category_id", &ChannelCreate::category_id);
  return r;
}

const korvo::json::Record& ChannelUpdate::record() {
  static const korvo::json::Record r = korvo::json::describe<ChannelUpdate>("ChannelUpdate")
                                   .field("channel_id", &ChannelUpdate::channel_id)
                                   .field("name", &ChannelUpdate::name)
                                   .field("topic", &ChannelUpdate::topic)
                                   .field("category_id", &ChannelUpdate::category_id, korvo::json::defaulted)
                                   .field("position", &ChannelUpdate::position)
                                   .field("slowmode", &ChannelUpdate::slowmode)
                                   .field("user_limit", &ChannelUpdate::user_limit);
  return r;
}

const korvo::json::Record& ChannelId::record() {
  static const korvo::json::Record r = korvo::json::describe<ChannelId>("ChannelId").field("channel_id", &ChannelId::channel_id);
  return r;
}

const korvo::json::Record& SetOverride::record() {
  static const korvo::json::Record r = korvo::json::describe<SetOverride>("SetOverride")
                                   .field("channel_id", &SetOverride::channel_id)
                                   .field("role_id", &SetOverride::role_id)
                                   .field("allow", &SetOverride::allow)
                                   .field("deny", &SetOverride::deny);
  return r;
}

const korvo::json::Record& CategoryCreate::record() {
  static const korvo::json::Record r = korvo::json::describe<CategoryCreate>("CategoryCreate").field("name", &CategoryCreate::name);
  return r;
}

const korvo::json::Record& CategoryUpdate::record() {
  static const korvo::json::Record r = korvo::json::describe<CategoryUpdate>("CategoryUpdate")
                                   .field("category_id", &CategoryUpdate::category_id)
                                   .field("name", &CategoryUpdate::name)
                                   .field("position", &CategoryUpdate::position, korvo::json::defaulted);
  return r;
}

const korvo::json::Record& CategoryId::record() {
  static const korvo::json::Record r = korvo::json::describe<CategoryId>("CategoryId").field("category_id", &CategoryId::category_id);
  return r;
}

boost::asio::awaitable<ws::OpResult> op_channel_create(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ChannelCreate>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::CREATE_CHANNELS); !ok) co_return std::unexpected(ok.error());
  if (req->kind != "text" && req->kind != "voice") {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Kanaltyp muss 'text' oder 'voice' sein"));
  }
  auto name = validate_channel_name(req->kind, req->name);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto topic = validate_text(req->topic, 256, false, "Thema");
  if (!topic) co_return std::unexpected(std::move(topic.error()));

  auto job = [category = req->category_id, kind = req->kind, name = *name, topic = *topic](db::Connection& conn) {
    return store::create_channel(conn, category, kind, name, topic);
  };
  auto created = co_await state.db->call(std::move(job));
  if (!created) co_return std::unexpected(std::move(created.error()));
  if (!*created) co_return std::unexpected(ApiError::internal());
  const Channel channel = std::move(**created);

  ctx.audit("channel.create", channel_target(channel.id), channel.name);
  co_await resync_after_change(state, "channel.create");
  co_return channel_json(channel);
}

boost::asio::awaitable<ws::OpResult> op_channel_update(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ChannelUpdate>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto category = category_change(req->category_id);
  if (!category) co_return std::unexpected(std::move(category.error()));
  AppState& state = *ctx.state;
  const std::int64_t channel_id = req->channel_id;
  if (auto ok = require_channel_perm(state, ctx.user_id, channel_id, perm::MANAGE_CHANNELS); !ok) {
    co_return std::unexpected(ok.error());
  }
  auto loaded = co_await load_manageable_channel(state, channel_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  // Every given field is checked before anything is written; only the given ones are
  // written, so a concurrent update of other fields stands.
  std::optional<std::string> name;
  if (req->name) {
    auto n = validate_channel_name(loaded->kind, *req->name);
    if (!n) co_return std::unexpected(std::move(n.error()));
    name = std::move(*n);
  }
  std::optional<std::string> topic;
  if (req->topic) {
    auto t = validate_text(*req->topic, 256, false, "Thema");
    if (!t) co_return std::unexpected(std::move(t.error()));
    topic = std::move(*t);
  }
  std::optional<std::int64_t> position;
  if (req->position) position = clamp_value(*req->position, 0, 10000);
  if (req->slowmode && (*req->slowmode < 0 || *req->slowmode > 21600)) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Slow-Mode: 0 bis 6 Stunden"));
  }
  if (req->user_limit && (*req->user_limit < 0 || *req->user_limit > 99)) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Personenlimit: 0 bis 99"));
  }

  // Read and written in one job, so the fields not asked for keep what is stored now.
  auto job = [channel_id, name, topic, category = *category, position, slowmode = req->slowmode,
              user_limit = req->user_limit](db::Connection& conn) -> std::expected<Channel, ApiError> {
    auto current = store::get_channel(conn, channel_id);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current || (*current)->kind == "dm") return std::unexpected(ApiError::not_found("Kanal"));
    Channel c = std::move(**current);
    if (name) c.name = *name;
    if (topic) c.topic = *topic;
    if (category) c.category_id = *category;
    if (position) c.position = *position;
    if (slowmode) c.slowmode = *slowmode;
    if (user_limit) c.user_limit = *user_limit;
    auto written = store::update_channel(conn, c);
    if (!written) return std::unexpected(std::move(written.error()));
    return c;
  };
  auto updated = co_await state.db->call(std::move(job));
  if (!updated) co_return std::unexpected(std::move(updated.error()));

  ctx.audit("channel.update", channel_target(channel_id), updated->name);
  co_await resync_after_change(state, "channel.update");
  co_return channel_json(*updated);
}

boost::asio::awaitable<ws::OpResult> op_channel_delete(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ChannelId>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  const std::int64_t channel_id = req->channel_id;
  if (auto ok = require_channel_perm(state, ctx.user_id, channel_id, perm::MANAGE_CHANNELS); !ok) {
    co_return std::unexpected(ok.error());
  }
  auto loaded = co_await load_manageable_channel(state, channel_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  // The seats go first, each announced, in join order; they stay released even when the
  // deletion below fails. The registry's lock is held only while the list is copied.
  const std::vector<voice::VoiceState> seated = state.voice.lock()->participants(channel_id);
  for (const voice::VoiceState& seat : seated) voice::release_voice_seat(state, seat.user_id);

  auto remove_rows = [channel_id](db::Connection& conn) { return store::delete_channel(conn, channel_id); };
  auto deleted = co_await state.db->call(std::move(remove_rows));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  if (!deleted->empty()) {
    auto ids = std::move(*deleted);
    auto remove_files = [&state, ids = std::move(ids)] {
      files::delete_attachment_files(state, ids);
      return true;
    };
    (void)co_await on_blocking_pool(state.blocking, std::move(remove_files));
  }

  ctx.audit("channel.delete", channel_target(channel_id), loaded->name);
  co_await resync_after_change(state, "channel.delete");
  co_return empty_object();
}

boost::asio::awaitable<ws::OpResult> op_channel_overrides(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ChannelId>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_ROLES); !ok) co_return std::unexpected(ok.error());
  auto list = [channel_id = req->channel_id](db::Connection& conn) {
    return store::list_channel_overrides(conn, channel_id);
  };
  auto rows = co_await state.db->call(std::move(list));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  json out = json::array();
  for (const ChannelOverride& o : *rows) {
    out.push_back(json{{"role_id", o.role_id},
                       {"allow", static_cast<std::uint64_t>(o.allow)},
                       {"deny", static_cast<std::uint64_t>(o.deny)}});
  }
  co_return out;
}

boost::asio::awaitable<ws::OpResult> op_channel_set_override(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<SetOverride>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_ROLES); !ok) co_return std::unexpected(ok.error());
  {
    const auto snap = state.snapshot();
    const auto ch = snap->channels.find(req->channel_id);
    if (ch == snap->channels.end()) co_return std::unexpected(ApiError::not_found("Kanal"));
    if (ch->second.is_dm) co_return std::unexpected(ApiError::permission_denied());
    const RolePerms* r = role(*snap, req->role_id);
    if (r == nullptr) co_return std::unexpected(ApiError::not_found("Rolle"));
    if (!is_owner(*snap, ctx.user_id) && !(r->position < rank_of(*snap, ctx.user_id))) {
      co_return std::unexpected(ApiError(ErrorKind::PermissionDenied, "Rolle steht über deiner eigenen"));
    }
    const auto base = static_cast<std::uint64_t>(base_permissions(*snap, ctx.user_id));
    if ((req->allow & ~base) != 0) co_return std::unexpected(ApiError(ErrorKind::PermissionDenied, kGrantDenied));
  }
  const std::int64_t allow = static_cast<std::int64_t>(req->allow) & perm::CHANNEL_BITS;
  const std::int64_t deny = static_cast<std::int64_t>(req->deny) & perm::CHANNEL_BITS & ~allow;

  // The channel and the role are looked up again in the job that writes, so one deleted
  // since the gates answers NOT_FOUND instead of a failed foreign key.
  auto job = [channel_id = req->channel_id, role_id = req->role_id, allow,
              deny](db::Connection& conn) -> std::expected<void, ApiError> {
    auto channel = store::get_channel(conn, channel_id);
    if (!channel) return std::unexpected(std::move(channel.error()));
    if (!*channel) return std::unexpected(ApiError::not_found("Kanal"));
    auto found = store::find_role(conn, role_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::unexpected(ApiError::not_found("Rolle"));
    return store::set_channel_override(conn, channel_id, role_id, allow, deny);
  };
  auto stored = co_await state.db->call(std::move(job));
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  ctx.audit(
      "channel.override", channel_target(req->channel_id),
      "role:" + std::to_string(req->role_id) + " allow:" + std::to_string(allow) + " deny:" + std::to_string(deny));
  co_await resync_after_change(state, "channel.set_override");
  co_return json{{"role_id", req->role_id}, {"allow", allow}, {"deny", deny}};
}

boost::asio::awaitable<ws::OpResult> op_category_create(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<CategoryCreate>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::CREATE_CHANNELS); !ok) co_return std::unexpected(ok.error());
  auto name = validate_name(req->name, 64, "Kategoriename");
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto create = [name = *name](db::Connection& conn) { return store::create_category(conn, name); };
  auto id = co_await state.db->call(std::move(create));
  if (!id) co_return std::unexpected(std::move(id.error()));
  ctx.audit("category.create", "category:" + std::to_string(*id), *name);
  co_await resync_after_change(state, "category.create");
  co_return json{{"id", *id}, {"name", *name}};
}

boost::asio::awaitable<ws::OpResult> op_category_update(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<CategoryUpdate>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_CHANNELS); !ok) co_return std::unexpected(ok.error());
  auto name = validate_name(req->name, 64, "Kategoriename");
  if (!name) co_return std::unexpected(std::move(name.error()));
  const std::int64_t position = clamp_value(req->position, 0, 10000);
  auto update = [id = req->category_id, name = *name, position](db::Connection& conn) {
    return store::update_category(conn, id, name, position);
  };
  auto changed = co_await state.db->call(std::move(update));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (!*changed) co_return std::unexpected(ApiError::not_found("Kategorie"));
  co_await resync_after_change(state, "category.update");
  co_return empty_object();
}

boost::asio::awaitable<ws::OpResult> op_category_delete(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<CategoryId>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_perm(state, ctx.user_id, perm::MANAGE_CHANNELS); !ok) co_return std::unexpected(ok.error());
  auto remove = [id = req->category_id](db::Connection& conn) { return store::delete_category(conn, id); };
  auto gone = co_await state.db->call(std::move(remove));
  if (!gone) co_return std::unexpected(std::move(gone.error()));
  if (!*gone) co_return std::unexpected(ApiError::not_found("Kategorie"));
  ctx.audit("category.delete", "category:" + std::to_string(req->category_id), "");
  co_await resync_after_change(state, "category.delete");
  co_return empty_object();
}

}  // namespace korvo::admin
