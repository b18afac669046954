#include "model/ice.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvo::ice {
namespace {

TEST(TurnCredential, KnownVectors) {
  struct Case {
    std::string secret, username, credential;
  };
  const Case cases[] = {
      // HMAC-SHA1 test case 2 of RFC 2202 (key "Jefe"), in Base64.
      {"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
      // A secret of the stored form: 64 hexadecimal characters, used as text, not decoded.
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "1700043200",
       "4yPGSF0ELTFTC8/ZjOTrCCNMgHc="},
      {"geheim", "43200", "VWhrzvALQX1Jp/5b+oUBooiHg38="},
      // Reference value computed independently.
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "1700000000",
       "eFwBZTlliqpgAmF67L3F1zV0yKc="},
  };
  for (const Case& c : cases) {
    const std::string got = turn_credential(c.secret, c.username);
    EXPECT_EQ(got, c.credential) << c.username;
    EXPECT_EQ(got.size(), 28u);
    EXPECT_EQ(got.back(), '=');
    EXPECT_NE(got[26], '=');
  }
  // Another secret gives another credential for the same user name.
  EXPECT_NE(turn_credential("other", "1700043200"), "4yPGSF0ELTFTC8/ZjOTrCCNMgHc=");
}

TEST(TurnCredential, UserNameIsTheExpiryTwelveHoursAhead) {
  EXPECT_EQ(turn_username(1'700'000'000), "1700043200");
  EXPECT_EQ(turn_username(0), "43200");
  EXPECT_EQ(turn_username_expiry(turn_username(1'700'000'000)), 1'700'043'200);
}

TEST(TurnCredential, ExpiryReadsOnlyPlainDecimalSeconds) {
  EXPECT_EQ(turn_username_expiry("0"), 0);
  EXPECT_EQ(turn_username_expiry("43200"), 43200);
  for (const char* bad : {"", "-5", "+5", "012", "12a", "1.5", " 12", "99999999999999999999",
                          "1700043200:alice"}) {
    EXPECT_FALSE(turn_username_expiry(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace korvo::ice
