/*
 * Pins the JSON records built from users, roles, categories and channels, down to key order and
 * null handling, then the parts that depend on the viewer and on live state. Plain builders are
 * compared as dumped text. guild_snapshot feeds the per-user views, where permission bits decide
 * which channels and categories appear at all. sample_user feeds the user and member records. The
 * fixture with a gateway environment adds what a stored row cannot give: hub connections,
 * configuration and server settings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json/json_write.hpp"
#include "base/time.hpp"
#include "hub/outbox.hpp"
#include "state/records.hpp"
#include "support/gateway_support.hpp"

namespace korvo::ws {
namespace {

using nlohmann::json;

// The member test reuses this row and expects neither the timeout of 99 nor the dnd preference to
// show through, so clearing them here would blunt that test.
User sample_user() {
  User u;
  u.id = 3;
  u.username = "anna";
  u.display_name = "Anna";
  u.status_text = "da";
  u.is_owner = false;
  u.status = "active";
  u.presence_pref = "dnd";
  u.created_at = 1700000000000;
  u.timeout_until = 99;  // stored, even though long past
  u.bio = "über \"mich\"";
  u.banner = "#fff";
  return u;
}

TEST(Records, UserRecordHasEveryKeyInByteOrder) {
  // korvo::json is spelled out because plain json means the nlohmann type here. Raw text is
  // compared, so a new, missing or reordered key fails, and so would an escaped ü.
  EXPECT_EQ(korvo::json::dump(user_json(sample_user())),
            R"({"avatar":null,"banner":"#fff","bio":"über \"mich\"","created_at":1700000000000,"display_name":"Anna",)"
            R"("id":3,"is_owner":false,"presence_pref":"dnd","status":"active","status_text":"da",)"
            R"("timeout_until":99,"username":"anna"})");
  User with_avatar = sample_user();
  with_avatar.avatar = "3-ab.png";
  with_avatar.timeout_until.reset();
  // Kept const: on a mutable json, operator[] would insert a missing key as null and the null
  // check below would pass without the builder writing the key.
  const json j = user_json(with_avatar);
  EXPECT_EQ(j["avatar"], "3-ab.png");
  EXPECT_TRUE(j["timeout_until"].is_null());
}

TEST(Records, RoleAndChannelRecords) {
  Role r{7, "Mod", 0x4007FFFF, 50, "#00ff00", true};
  EXPECT_EQ(korvo::json::dump(role_json(r)),
            R"({"color":"#00ff00","id":7,"is_default":true,"name":"Mod","permissions":1074266111,"position":50})");

  Channel c{12, "text", "allgemein", "Thema", 4, 2, 99, 5, 0};
  EXPECT_EQ(korvo::json::dump(channel_json(c)),
            R"({"category_id":4,"id":12,"kind":"text","last_message_id":99,"name":"allgemein","position":2,)"
            R"("slowmode":5,"topic":"Thema","user_limit":0})");
  // Both empty optionals must come out as null; a 0 would read as an id.
  Channel bare{13, "voice", "v", "", std::nullopt, 0, std::nullopt, 0, 8};
  const json b = channel_json(bare);
  EXPECT_TRUE(b["category_id"].is_null());
  EXPECT_TRUE(b["last_message_id"].is_null());
}

// A snapshot with two roles (member 0x3 at position 1, creator 0x13 at position 2), owner 1,
// member 2, creator 3 and user 4 without roles; channels 10 and 11 in category 100, 12 in
// category 101, 13 without category, and a direct message 14 between 2 and 4.
PermissionSnapshot guild_snapshot() {
  PermissionSnapshot s;
  // A role is its permission bits, then its position.
  s.roles[1] = {0x3, 1};
  s.roles[2] = {0x13, 2};
  s.owners.insert(1);
  s.user_roles[2] = {1};
  // User 3 holds only role 2, so the overrides for role 1 below leave its 0x13 untouched. User 4
  // gets no entry at all, and lookups must cope with that.
  s.user_roles[3] = {2};
  s.channels[10] = {};
  s.channels[11] = {};
  // Overrides are allow bits, then deny bits. For user 2 this turns 0x3 into 0x2, and without 0x1
  // the channel is not shown.
  s.channels[11].overrides[1] = {0, 0x1};  // hidden from the member role
  s.channels[12] = {};
  s.channels[12].overrides[1] = {0, 0x1};
  s.channels[13] = {};
  s.channels[14] = {};
  s.channels[14].is_dm = true;
  s.channels[14].members = {2, 4};
  return s;
}

// One viewer of guild_snapshot and the guild record expected for it. The n-th entry of perms
// belongs to the n-th entry of channels.
struct GuildCase {
  const char* name;
  std::int64_t user;
  std::vector<std::int64_t> channels;    // ids in the record, in order
  std::vector<std::int64_t> perms;       // their perms
  std::vector<std::int64_t> categories;  // ids in the record, in order
  // Guild-wide bits, before channel overrides: the member keeps 0x3 here although two channels
  // deny it 0x1.
  std::int64_t base;
  bool is_owner;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// GuildCase; otherwise failures print the parameter as raw bytes.
void PrintTo(const GuildCase& c, std::ostream* os) { *os << c.name; }

class GuildTable : public ::testing::TestWithParam<GuildCase> {};

// For the member, channels 10 and 13 keep 0x3 while 11 and 12 fall to 0x2 and are left out.
// Category 101 then has no channel to show and goes too, as does the empty 102.
TEST_P(GuildTable, ShowsWhatTheUserMaySee) {
  const GuildCase& c = GetParam();
  const PermissionSnapshot snap = guild_snapshot();
  // The default flag on Member grants nothing by itself: user 4 is not listed with role 1 in the
  // snapshot and ends with base 0.
  const std::vector<Role> roles = {{2, "Creator", 0x13, 2, "", false}, {1, "Member", 0x3, 1, "", true}};
  const std::vector<Category> cats = {{100, "A", 0}, {101, "B", 1}, {102, "Leer", 2}};
  const std::vector<Channel> chans = {
      {10, "text", "a", "", 100, 0, std::nullopt, 0, 0},
      {11, "text", "b", "", 100, 1, std::nullopt, 0, 0},
      {12, "voice", "c", "", 101, 0, std::nullopt, 0, 0},
      {13, "text", "d", "", std::nullopt, 1, std::nullopt, 0, 0},
  };
  const json g = guild_json(snap, c.user, roles, cats, chans);

  std::vector<std::int64_t> ids, perms, cat_ids;
  for (const json& ch : g["channels"]) {
    ids.push_back(ch["id"]);
    perms.push_back(ch["perms"]);
  }
  for (const json& cat : g["categories"]) cat_ids.push_back(cat["id"]);
  EXPECT_EQ(ids, c.channels);
  EXPECT_EQ(perms, c.perms);
  EXPECT_EQ(cat_ids, c.categories);
  EXPECT_EQ(g["perms"], c.base);
  EXPECT_EQ(g["is_owner"], c.is_owner);
  // Must stop the test on a wrong size, since indexing past the end of a const json array is
  // undefined.
  ASSERT_EQ(g["roles"].size(), 2u) << "every role, whatever the user may do";
  EXPECT_EQ(g["roles"][0]["name"], "Creator");
  // Keys in byte order.
  EXPECT_EQ(korvo::json::dump(g).substr(0, 15), R"({"categories":[)");
}

// The generator turns the case name into part of the test name, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    GuildUsers, GuildTable,
    ::testing::Values(
        // The owner sees everything, the empty category included.
        GuildCase{"owner", 1, {10, 11, 12, 13}, {0x4007FFFF, 0x4007FFFF, 0x4007FFFF, 0x4007FFFF}, {100, 101, 102},
                  0x4007FFFF, true},
        // A member sees a category only through a channel it can view.
        GuildCase{"member", 2, {10, 13}, {0x3, 0x3}, {100}, 0x3, false},
        // May create channels: every category, even one whose channels are all hidden.
        GuildCase{"creator", 3, {10, 11, 12, 13}, {0x13, 0x13, 0x13, 0x13}, {100, 101, 102}, 0x13, false},
        // No roles, no bits: nothing but the role list.
        GuildCase{"nobody", 4, {}, {}, {}, 0, false}),
    [](const ::testing::TestParamInfo<GuildCase>& info) { return std::string(info.param.name); });

// Null and the string "5" are passed over without a throw. A true first argument is enough even
// with no channels.
TEST(Records, CategoryVisibilityLooksOnlyAtIntegerCategoryIds) {
  const Category cat{5, "K", 0};
  const std::vector<json> with = {json{{"category_id", 5}}};
  const std::vector<json> other = {json{{"category_id", 6}}, json{{"category_id", nullptr}}, json{{"category_id", "5"}}};
  EXPECT_TRUE(category_is_visible(false, with, cat));
  EXPECT_FALSE(category_is_visible(false, other, cat));
  EXPECT_TRUE(category_is_visible(true, {}, cat));
}

// Membership alone opens a direct message, so the owner gets nothing for 14. A channel the
// snapshot does not know yields nothing either, even for the owner.
TEST(Records, ChannelForUserAddsPermsOrNothing) {
  const PermissionSnapshot snap = guild_snapshot();
  const Channel dm{14, "dm", "", "", std::nullopt, 0, std::nullopt, 0, 0};
  auto member = channel_json_for_user(snap, 2, dm);
  ASSERT_TRUE(member);
  // Role 1 gives user 2 only 0x3, so the further bits come from the channel being a direct
  // message.
  EXPECT_EQ((*member)["perms"], 0x3CB);
  EXPECT_FALSE(channel_json_for_user(snap, 1, dm)) << "owners see no direct message they are not in";
  const Channel unknown{99, "text", "", "", std::nullopt, 0, std::nullopt, 0, 0};
  EXPECT_FALSE(channel_json_for_user(snap, 1, unknown));
}

class RecordsWithState : public ::testing::Test {
 protected:
  RecordsWithState() {
    config::Config cfg;
    // Server info must report this 17, which shows that the voice limit is read from the
    // configuration and not from ServerSettings.
    cfg.media.max_voice_participants = 17;
    env_ = std::make_unique<test::GatewayEnv>(cfg);
  }

  // Registers a live connection of the user with the stored presence text.
  void go_online(std::int64_t user, const std::string& presence) {
    auto [tx, rx] = hub::make_outbox();
    receivers_.push_back(std::move(rx));
    env_->state()->hub.register_connection(user, {}, boost::asio::ip::make_address("127.0.0.1"), tx,
                                           std::make_shared<hub::CloseSignal>(), presence);
  }

  std::unique_ptr<test::GatewayEnv> env_;
  // Holds the receiving ends for the whole test. Declared after env_, so they are destroyed before
  // it.
  std::vector<hub::OutboxReceiver> receivers_;
};

// One live state of a user and the member record it must give; an empty online_as means no
// connection is registered.
struct MemberCase {
  const char* name;
  std::optional<std::string> online_as;  // registered with this presence, or offline
  std::vector<std::int64_t> roles;
  std::optional<std::int64_t> timeout_delta_ms;  // snapshot timeout relative to now
  std::string presence;
  bool timeout_shown;
};

TEST_F(RecordsWithState, MemberRecordTakesRolesTimeoutAndPresenceFromTheLiveState) {
  const std::vector<MemberCase> cases = {
      {"offline, no roles", std::nullopt, {}, std::nullopt, "offline", false},
      {"online", "online", {5, 2}, std::nullopt, "online", false},
      {"invisible reads offline", "invisible", {}, std::nullopt, "offline", false},
      {"dnd", "dnd", {}, std::nullopt, "dnd", false},
      {"idle", "idle", {}, std::nullopt, "idle", false},
      {"unknown text reads online", "busy", {}, std::nullopt, "online", false},
      {"running timeout", std::nullopt, {}, 60'000, "offline", true},
      {"ended timeout", std::nullopt, {}, -1, "offline", false},
  };
  // All cases share one hub, and connections of earlier cases stay registered, so a reused id
  // would make a later offline case read as online.
  std::int64_t next_id = 100;
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = next_id++;
    PermissionSnapshot snap;
    if (!c.roles.empty()) snap.user_roles[id] = c.roles;
    const std::int64_t until = now_ms() + c.timeout_delta_ms.value_or(0);
    // Only the snapshot carries this timeout; the row still says 99, so a record built from the
    // row fails in both the running and the ended case.
    if (c.timeout_delta_ms) snap.timeouts[id] = until;
    if (c.online_as) go_online(id, *c.online_as);
    User u = sample_user();
    u.id = id;
    const json m = member_json(*env_->state(), snap, u);

    EXPECT_EQ(m["presence"], c.presence);
    // Order is kept, {5, 2} stays [5,2], and a user missing from the snapshot gets an empty array,
    // not null.
    EXPECT_EQ(m["roles"], json(c.roles));
    if (c.timeout_shown) {
      EXPECT_EQ(m["timeout_until"], until);
    } else {
      EXPECT_TRUE(m["timeout_until"].is_null()) << "the stored value does not show through";
    }
    // Unlike the user record, this one has no created_at and no presence_pref; the computed
    // presence and roles are added.
    std::vector<std::string> keys;
    for (auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"avatar", "banner", "bio", "display_name", "id", "is_owner", "presence",
                                              "roles", "status", "status_text", "timeout_until", "username"}));
  }
}

TEST_F(RecordsWithState, ServerInfoComesFromTheSettingsAndConstants) {
  // Works on a copy, which takes effect only through set_settings; fields not changed here keep
  // their values.
  ServerSettings s = env_->state()->settings();
  s.name = "Treff";
  s.description = "Hallo";
  s.registration_mode = RegistrationMode::Approval;
  s.max_upload_mb = 8;
  s.uploads_enabled = false;
  env_->state()->set_settings(s);
  // Protocol, version and max_message_len are not set by this test, so changing them in the code
  // means changing this text too.
  EXPECT_EQ(korvo::json::dump(server_info_json(*env_->state())),
            R"({"description":"Hallo","icon":null,"max_message_len":4000,"max_upload_mb":8,)"
            R"("max_voice_participants":17,"name":"Treff","protocol":1,"registration_mode":"approval",)"
            R"("uploads_enabled":false,"version":"1.0.2"})");
  s.icon = "icon-1.png";
  env_->state()->set_settings(s);
  EXPECT_EQ(server_info_json(*env_->state())["icon"], "icon-1.png");
}

}  // namespace
}  // namespace korvo::ws
