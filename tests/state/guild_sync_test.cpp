// The guild resync: one structure load, one frame per online user shared by that user's
// connections, each user's own view.
#include "state/guild_sync.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db_test_support.hpp"
#include "hub/hub.hpp"
#include "state/app_state.hpp"
#include "support/gateway_support.hpp"

namespace korvo {
namespace {

using Json = nlohmann::json;

struct Conn {
  std::uint64_t id = 0;
  hub::OutboxReceiver rx;
  std::shared_ptr<hub::CloseSignal> signal;
  std::vector<hub::Frame> frames() {
    std::vector<hub::Frame> out;
    while (auto item = rx.try_receive()) {
      if (const hub::Frame* f = item->frame()) out.push_back(*f);
    }
    return out;
  }
};

class GuildSync : public ::testing::Test {
 protected:
  Conn connect(std::int64_t user) {
    auto [tx, rx] = hub::make_outbox();
    Conn c;
    c.signal = std::make_shared<hub::CloseSignal>();
    c.id = env_.state()
               ->hub
               .register_connection(user, hub::TokenHash{}, boost::asio::ip::make_address("127.0.0.1"), std::move(tx),
                                    c.signal, "online")
               .conn_id;
    c.rx = std::move(rx);
    return c;
  }
  korvo::test::GatewayEnv env_;
};

TEST_F(GuildSync, EveryConnectedUserGetsOneFrameBuiltForThem) {
  const std::int64_t owner = env_.add_user("chefin", {.owner = true});
  const std::int64_t member = env_.add_user("mitglied", {.roles = {env_.role_id("Mitglied")}});
  env_.add_user("offline", {.roles = {env_.role_id("Mitglied")}});
  const std::int64_t hidden = env_.query_int("SELECT min(id) FROM channels WHERE kind='text'");
  env_.exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (" + std::to_string(hidden) +
            ", " + std::to_string(env_.role_id("Mitglied")) + ", 0, 1)");
  Conn owner_a = connect(owner);
  Conn owner_b = connect(owner);
  Conn mem = connect(member);

  // The override reaches the views through the reload that comes first.
  auto synced = testing::run_async(reload_and_sync_guild(*env_.state()));
  ASSERT_TRUE(synced) << synced.error().msg;

  auto a = owner_a.frames();
  auto b = owner_b.frames();
  auto m = mem.frames();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(a[0].get(), b[0].get());  // encoded once, shared by the user's connections
  const Json owner_view = Json::parse(*a[0]);
  const Json member_view = Json::parse(*m[0]);
  EXPECT_EQ(owner_view["ev"], "guild.sync");
  EXPECT_EQ(a[0]->substr(0, 18), R"({"ev":"guild.sync")");
  EXPECT_EQ(owner_view["d"]["is_owner"], true);
  EXPECT_EQ(member_view["d"]["is_owner"], false);
  auto has = [](const Json& view, std::int64_t id) {
    for (const Json& c : view["d"]["channels"]) {
      if (c["id"] == id) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(owner_view, hidden));
  EXPECT_FALSE(has(member_view, hidden));
  EXPECT_EQ(owner_view["d"]["roles"], member_view["d"]["roles"]);
}

TEST_F(GuildSync, NobodyConnectedSucceedsAndAFailedReloadSendsNothing) {
  ASSERT_TRUE(testing::run_async(broadcast_guild_sync(*env_.state())));
  const std::int64_t member = env_.add_user("mitglied");
  Conn c = connect(member);
  env_.state()->db->close();
  auto synced = testing::run_async(reload_and_sync_guild(*env_.state()));
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().msg, "Datenbank ist geschlossen");
  EXPECT_TRUE(c.frames().empty());
}

}  // namespace
}  // namespace korvo
