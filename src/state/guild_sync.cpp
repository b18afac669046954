#include "state/guild_sync.hpp"

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "model/frames.hpp"
#include "state/app_state.hpp"
#include "state/records.hpp"
#include "state/snapshot.hpp"
#include "store/ready.hpp"

namespace korvo {

boost::asio::awaitable<std::expected<void, ApiError>> broadcast_guild_sync(AppState& state) {
  auto load_structure = [](db::Connection& conn) { return store::load_guild_state(conn); };
  auto loaded = co_await state.db->call(std::move(load_structure));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const GuildState& guild = *loaded;

  // One snapshot for every user of this sync, taken before the registry is read.
  const std::shared_ptr<const PermissionSnapshot> snap = state.snapshot();
  for (const std::int64_t user_id : state.hub.online_user_ids()) {
    const auto frame =
        ws::encode_event("guild.sync", guild_json(*snap, user_id, guild.roles, guild.categories, guild.channels));
    state.hub.send_to_user(user_id, frame);
  }
  co_return std::expected<void, ApiError>{};
}

boost::asio::awaitable<std::expected<void, ApiError>> reload_and_sync_guild(AppState& state) {
  auto reloaded = co_await reload_permission_snapshot(state);
  if (!reloaded) co_return reloaded;
  co_return co_await broadcast_guild_sync(state);
}

}  // namespace korvo
