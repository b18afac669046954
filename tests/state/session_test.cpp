/*
 * Checks the text rules around sessions: the form of new tokens, their hash, reading the token
 * from the Authorization header, cleaning device names and escaping text for the log. The header
 * and label rules are tables of input and result. Rejected input yields nullopt for a token but an
 * empty string for a label.
 */
#include <gtest/gtest.h>

#include "net/http/text.hpp"
#include "state/session.hpp"

namespace korvo::auth {
namespace {

TEST(SessionToken, FortyThreeUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = new_session_token();
    EXPECT_EQ(t.size(), 43u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(t);
  }
  // A repeated token would leave the set smaller than 50.
  EXPECT_EQ(seen.size(), 50u);
  // SHA-256 of "abc".
  auto h = token_hash("abc");
  // First and last byte show raw digest bytes in order; hex text would start with 'b', 0x62.
  EXPECT_EQ(h[0], 0xba);
  EXPECT_EQ(h[31], 0xad);
}

TEST(BearerToken, HeaderTable) {
  namespace bhttp = boost::beast::http;
  struct Case {
    std::vector<std::string> values;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{""}, std::nullopt},
      {{"Bearer abc"}, "abc"},
      // Field values arrive without trailing white space (the HTTP parser drops it), so a
      // bare scheme word is no bearer value at all.
      {{"Bearer "}, std::nullopt},
      {{"Bearer  abc"}, " abc"},
      {{"Bearer a\tb"}, "a\tb"},
      {{"Bearer abc "}, "abc"},
      {{"bearer abc"}, std::nullopt},
      {{"Bearer"}, std::nullopt},
      {{"Token abc"}, std::nullopt},
      {{"Bearer \xc3\xa4"}, std::nullopt},
      {{"Bearer a\x7f"}, std::nullopt},
      {{"Bearer first", "Bearer second"}, "first"},
  };
  for (const auto& c : cases) {
    bhttp::fields f;
    // insert adds a further field where set would replace it; the two-header case depends on that.
    for (const auto& v : c.values) f.insert(bhttp::field::authorization, v);
    EXPECT_EQ(bearer_token(f), c.token) << (c.values.empty() ? "none" : c.values.front());
  }
}

// Trimming comes before the control character check: "x\r\n" gives "x", while "a\nb" gives "". Too
// long a label is dropped, not shortened.
TEST(DeviceLabel, RuleTable) {
  EXPECT_EQ(device_label(""), "");
  EXPECT_EQ(device_label("  Laptop  "), "Laptop");
  EXPECT_EQ(device_label("\xc2\xa0Tablet\xe2\x80\x83"), "Tablet");
  EXPECT_EQ(device_label(std::string(64, 'x')), std::string(64, 'x'));
  EXPECT_EQ(device_label(std::string(65, 'x')), "");
  EXPECT_EQ(device_label("a\tb"), "");
  EXPECT_EQ(device_label("a\nb"), "");
  // The literal is split because \x85b would be read as one hex escape.
  EXPECT_EQ(device_label("a\xc2\x85" "b"), "");
  EXPECT_EQ(device_label("Gerät \xc3\xa4"), "Gerät \xc3\xa4");
  EXPECT_EQ(device_label("x\r\n"), "x");
}

// Backslashes are doubled too, so a typed \n stays distinct from an escaped line break.
TEST(LogEscaping, ControlCharactersCannotForgeLines) {
  EXPECT_EQ(http::escape_for_log("alice"), "alice");
  EXPECT_EQ(http::escape_for_log("a\nINFO fake line"), "a\\nINFO fake line");
  EXPECT_EQ(http::escape_for_log("a\r\tb\\"), "a\\r\\tb\\\\");
  EXPECT_EQ(http::escape_for_log(std::string("a\x1b[31m", 6)), "a\\u{1b}[31m");
  EXPECT_EQ(http::escape_for_log("\xc2\x85x\xe2\x80\xa8"), "\\u{85}x\\u{2028}");
  EXPECT_EQ(http::escape_for_log("Jürgen"), "Jürgen");
}

}  // namespace
}  // namespace korvo::auth
