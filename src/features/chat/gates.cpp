#include "features/chat/gates.hpp"

#include <mutex>

#include "base/time.hpp"
#include "db/db.hpp"
#include "features/chat/send.hpp"
#include "model/permissions.hpp"
#include "state/app_state.hpp"
#include "store/messages.hpp"
#include "store/relationships.hpp"

namespace korvo::chat {

boost::asio::awaitable<std::expected<Message, ApiError>> load_existing_message(AppState& state,
                                                                             std::int64_t message_id) {
  auto load = [message_id](db::Connection& conn) { return store::load_message(conn, message_id); };
  auto loaded = co_await state.db->call(std::move(load));
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(store::message_not_found());
  co_return std::move(**loaded);
}

ApiError undeliverable() { return ApiError(ErrorKind::Blocked, "Nachricht kann nicht zugestellt werden"); }

boost::asio::awaitable<std::expected<bool, ApiError>> dm_peer_blocked(AppState& state, std::int64_t channel_id,
                                                                      std::int64_t user_id) {
  const auto peer = dm_peer(state, user_id, channel_id);
  if (!peer) co_return false;
  co_return co_await store::is_blocked(*state.db, user_id, *peer);
}

std::expected<void, ApiError> refuse_if_blocked(db::Connection& conn, std::int64_t user_id,
                                                std::optional<std::int64_t> peer) {
  if (!peer) return {};
  auto blocked = store::is_blocked(conn, user_id, *peer);
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  if (*blocked) return std::unexpected(undeliverable());
  return {};
}

boost::asio::awaitable<std::expected<void, ApiError>> refuse_if_dm_blocked(AppState& state, std::int64_t channel_id,
                                                                           std::int64_t user_id) {
  auto blocked = co_await dm_peer_blocked(state, channel_id, user_id);
  if (!blocked) co_return std::unexpected(std::move(blocked.error()));
  if (*blocked) co_return std::unexpected(undeliverable());
  co_return std::expected<void, ApiError>{};
}

std::expected<void, ApiError> check_slowmode(AppState& state, std::int64_t user_id, std::int64_t channel_id) {
  std::int64_t seconds = 0;
  {
    const auto snap = state.snapshot();
    auto it = snap->channels.find(channel_id);
    if (it == snap->channels.end()) return {};
    seconds = it->second.slowmode;
    if (seconds < 1) return {};
    if (channel_permissions(*snap, user_id, channel_id) & perm::MANAGE_MESSAGES) return {};
  }
  const auto now = now_ms();
  return state.slowmode.with(
      [&](SlowmodeTracker& tracker) { return slowmode_pass(tracker, user_id, channel_id, seconds, now); });
}

}  // namespace korvo::chat
