#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "state/settings_write.hpp"
#include "support/api_fixture.hpp"

namespace korvo::test {
namespace {

boost::asio::awaitable<bool> append(AppState* state, char c) {
  std::function<void(ServerSettings&)> change = [c](ServerSettings& s) { s.description += c; };
  auto r = co_await http::settings_write(*state, std::move(change));
  co_return r.has_value();
}

// Many writers at once (the icon upload and server.update use the same path): each sees
// the others' changes, none is lost, and the stored row equals the in-memory value.
TEST(SettingsWrite, ConcurrentWritersLoseNothing) {
  ApiServer server;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 40; ++i) {
    done.push_back(boost::asio::co_spawn(server.io(), append(&server.state(), static_cast<char>('a' + i % 26)),
                                         boost::asio::use_future));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  EXPECT_EQ(server.state().settings().description.size(), 40u);
  auto stored = nlohmann::json::parse(*server.query_text("SELECT value FROM settings WHERE key='server'"));
  EXPECT_EQ(stored["description"], server.state().settings().description);
}

}  // namespace
}  // namespace korvo::test
