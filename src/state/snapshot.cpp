#include "state/snapshot.hpp"

#include <memory>

#include "db/db.hpp"
#include "state/app_state.hpp"
#include "store/snapshot.hpp"

namespace korvo {

namespace {
struct NumberedSnapshot {
  std::uint64_t generation = 0;
  std::shared_ptr<const PermissionSnapshot> snapshot;
};
}  // namespace

boost::asio::awaitable<std::expected<void, ApiError>> reload_permission_snapshot(AppState& state) {
  auto loaded = co_await state.db->call([&state](db::Connection& conn) -> std::expected<NumberedSnapshot, ApiError> {
    // Numbered on the database thread, where loads run one after another.
    const std::uint64_t generation = state.next_snapshot_generation();
    auto snap = store::load_permission_snapshot(conn);
    if (!snap) return std::unexpected(std::move(snap.error()));
    return NumberedSnapshot{generation, std::make_shared<const PermissionSnapshot>(std::move(*snap))};
  });
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  state.install_snapshot(std::move(loaded->snapshot), loaded->generation);
  co_return std::expected<void, ApiError>{};
}

}  // namespace korvo
