#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db_test_support.hpp"
#include "store/settings.hpp"

namespace korvo {
namespace {

using testing::open_at_version;
using testing::query_rows;
using testing::TempDir;

constexpr std::string_view kDefaultText =
    R"({"name":"Korvo-Server","description":"","registration_mode":"invite","uploads_enabled":true,)"
    R"("max_upload_mb":25,"max_storage_mb":2048,"retention_days":0,"icon":null})";

ServerSettings custom() {
  ServerSettings s;
  s.name = "Gilde \"Nord\" – ÄÖÜ\n";
  s.description = "x\\y";
  s.registration_mode = RegistrationMode::Approval;
  s.uploads_enabled = false;
  s.max_upload_mb = 4294967295u;
  s.max_storage_mb = 0;
  s.retention_days = 30;
  s.icon = "icon-0123456789abcdef.png";
  return s;
}

TEST(RegistrationModeNames, WordsDisplayNamesAndJson) {
  struct Case {
    RegistrationMode mode;
    std::string_view word, display;
  };
  const Case cases[] = {{RegistrationMode::Closed, "closed", "Closed"},
                        {RegistrationMode::Invite, "invite", "Invite"},
                        {RegistrationMode::Approval, "approval", "Approval"},
                        {RegistrationMode::Open, "open", "Open"}};
  for (const auto& c : cases) {
    EXPECT_EQ(registration_mode_name(c.mode), c.word);
    EXPECT_EQ(registration_mode_display(c.mode), c.display);
    EXPECT_EQ(registration_mode_from_name(c.word), c.mode);
    EXPECT_EQ(nlohmann::json(c.mode).dump(), "\"" + std::string(c.word) + "\"");
    EXPECT_EQ(nlohmann::json(c.word).get<RegistrationMode>(), c.mode);
  }
  for (std::string_view bad : {"Open", "OPEN", "", "open ", "invited"}) {
    EXPECT_EQ(registration_mode_from_name(bad), std::nullopt) << bad;
  }
  EXPECT_THROW(nlohmann::json("Open").get<RegistrationMode>(), nlohmann::json::type_error);
}

TEST(ServerSettingsText, DefaultsInFixedMemberOrderWithoutBlanks) {
  EXPECT_EQ(server_settings_text(ServerSettings{}), kDefaultText);
}

TEST(ServerSettingsText, RoundTripsEveryField) {
  const auto text = server_settings_text(custom());
  EXPECT_EQ(text.find('\n'), std::string::npos) << "a line break inside a value is escaped";
  EXPECT_EQ(parse_server_settings(text), custom());
}

TEST(ServerSettingsText, ReadingFollowsTheStoredTextRules) {
  ServerSettings open_named;
  open_named.name = "A";
  open_named.registration_mode = RegistrationMode::Open;
  ServerSettings approval;
  approval.registration_mode = RegistrationMode::Approval;
  ServerSettings max_upload;
  max_upload.max_upload_mb = 4294967295u;
  ServerSettings array_full{"N", "D", RegistrationMode::Open, false, 1, 2, 3, "i.png"};
  ServerSettings array_short;
  array_short.name = "N";
  ServerSettings with_icon;
  with_icon.icon = "i.png";

  struct Case {
    std::string text;
    std::optional<ServerSettings> want;
  };
  const Case cases[] = {
      {std::string(kDefaultText), ServerSettings{}},
      {R"({"name":"A","extra":[1,{"x":2}],"registration_mode":"open"})", open_named},
      {" \n\t{\"max_upload_mb\":4294967295}\r\n ", max_upload},
      {R"({"registration_mode":{"approval":null}})", approval},
      {R"({"x":1,"x":2})", ServerSettings{}},
      {R"({"extra":{"a":1,"a":2}})", ServerSettings{}},
      {R"({"icon":null})", ServerSettings{}},
      {R"({"icon":"i.png"})", with_icon},
      {R"(["N","D","open",false,1,2,3,"i.png"])", array_full},
      {R"(["N"])", array_short},
      {"[]", ServerSettings{}},
      {"{}", ServerSettings{}},
      // unreadable
      {R"({"max_upload_mb":4294967296})", std::nullopt},
      {R"({"max_upload_mb":-1})", std::nullopt},
      {R"({"max_upload_mb":25.5})", std::nullopt},
      {R"({"max_upload_mb":25.0})", std::nullopt},
      {R"({"max_upload_mb":"25"})", std::nullopt},
      {R"({"registration_mode":"OPEN"})", std::nullopt},
      {R"({"registration_mode":"public"})", std::nullopt},
      {R"({"registration_mode":{"approval":null,"open":null}})", std::nullopt},
      {R"({"registration_mode":{"approval":null,"approval":null}})", std::nullopt},
      {R"({"registration_mode":{"approval":1}})", std::nullopt},
      {R"({"registration_mode":null})", std::nullopt},
      {R"({"name":"a","name":"b"})", std::nullopt},
      {R"({"icon":null,"icon":null})", std::nullopt},
      {R"({"name":null})", std::nullopt},
      {R"({"uploads_enabled":1})", std::nullopt},
      {R"({"icon":5})", std::nullopt},
      {R"({"name":"a"} x)", std::nullopt},
      {R"({"name":"a"}{})", std::nullopt},
      {R"(["N","D","open",false,1,2,3,null,0])", std::nullopt},
      {R"(["N",5])", std::nullopt},
      {R"("text")", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{\"name\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_server_settings(c.text), c.want) << c.text;
  }
}

class SettingsRow : public ::testing::Test {
 protected:
  TempDir dir_;
  db::Connection conn_ = open_at_version(dir_.path());
};

TEST_F(SettingsRow, MissingRowGivesDefaultsAndWritesNothing) {
  EXPECT_EQ(store::read_server_settings(conn_), ServerSettings{});
  EXPECT_TRUE(query_rows(conn_, "SELECT * FROM settings").empty());
}

TEST_F(SettingsRow, SavingTwiceKeepsOneRowWithTheSecondText) {
  ASSERT_TRUE(store::save_server_settings(conn_, ServerSettings{}));
  ASSERT_TRUE(store::save_server_settings(conn_, custom()));
  EXPECT_EQ(query_rows(conn_, "SELECT key, value FROM settings"),
            (std::vector<std::string>{"server|" + server_settings_text(custom())}));
  EXPECT_EQ(store::read_server_settings(conn_), custom());
}

TEST_F(SettingsRow, UnreadableRowGivesDefaultsAndStaysStored) {
  ASSERT_TRUE(store::upsert_setting(conn_, "server", R"({"max_upload_mb":-1})"));
  EXPECT_EQ(store::read_server_settings(conn_), ServerSettings{});
  EXPECT_EQ(store::get_setting(conn_, "server").value(), std::optional<std::string>(R"({"max_upload_mb":-1})"));
}

TEST_F(SettingsRow, NamedSettings) {
  EXPECT_EQ(store::get_setting(conn_, "turn_secret").value(), std::optional<std::string>());
  ASSERT_TRUE(store::upsert_setting(conn_, "turn_secret", "a"));
  ASSERT_TRUE(store::upsert_setting(conn_, "turn_secret", "b"));
  EXPECT_EQ(store::get_setting(conn_, "turn_secret").value(), std::optional<std::string>("b"));
  conn_.exec("DROP TABLE settings");
  auto broken = store::get_setting(conn_, "turn_secret");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), ApiError::internal());
}

}  // namespace
}  // namespace korvo
