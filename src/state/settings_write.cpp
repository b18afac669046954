#include "state/settings_write.hpp"

#include "db/db.hpp"
#include "state/app_state.hpp"

namespace korvo::http {

boost::asio::awaitable<std::expected<SettingsChange, ApiError>> settings_write(
    AppState& state, std::function<void(ServerSettings&)> change) {
  auto job1 = [&state, change = std::move(change)](db::Connection& conn) -> std::expected<SettingsChange, ApiError> {
        SettingsChange c;
        c.before = state.settings();
        c.after = c.before;
        change(c.after);
        auto saved = store::save_server_settings(conn, c.after);
        if (!saved) return std::unexpected(std::move(saved.error()));
        state.set_settings(c.after);
        return c;
      };
  co_return co_await state.db->call(
      std::move(job1));
}

}  // namespace korvo::http
