#include <gtest/gtest.h>

#include <argon2.h>

#include <chrono>

#include "base/password/password.hpp"

namespace korvo::auth {
namespace {

std::string make_phc(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t, std::uint32_t p,
                     const std::string& pw, std::size_t hashlen = 32) {
  std::string salt = "0123456789abcdef";
  std::size_t len = argon2_encodedlen(t, m, p, static_cast<std::uint32_t>(salt.size()),
                                      static_cast<std::uint32_t>(hashlen), type);
  std::string out(len, '\0');
  int rc = argon2_hash(t, m, p, pw.data(), pw.size(), salt.data(), salt.size(), nullptr, hashlen, out.data(), len,
                       type, version);
  EXPECT_EQ(rc, ARGON2_OK);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

TEST(PasswordRules, MinimumCountsCharactersMaximumCountsBytes) {
  const std::string ae = "\xc3\xa4";
  auto rep = [](const std::string& s, int n) {
    std::string o;
    for (int i = 0; i < n; ++i) o += s;
    return o;
  };
  struct Case {
    std::string pw;
    std::optional<std::string> msg;
  };
  const std::vector<Case> cases = {
      {"abcdefg", "Passwort muss mindestens 8 Zeichen lang sein"},
      {rep(ae, 7), "Passwort muss mindestens 8 Zeichen lang sein"},
      {"abcdefgh", std::nullopt},
      {std::string(256, 'a'), std::nullopt},
      {std::string(257, 'a'), "Passwort ist zu lang"},
      {rep(ae, 128), std::nullopt},
      {rep(ae, 129), "Passwort ist zu lang"},
      {"", "Passwort muss mindestens 8 Zeichen lang sein"},
  };
  for (const auto& c : cases) {
    auto r = check_password_rules(c.pw);
    if (c.msg) {
      ASSERT_FALSE(r) << c.pw.size();
      EXPECT_EQ(r.error().kind, ErrorKind::Validation);
      EXPECT_EQ(r.error().msg, *c.msg);
    } else {
      EXPECT_TRUE(r) << c.pw.size();
    }
  }
}

TEST(PasswordHash, FormatSaltAndVerification) {
  auto a = hash_password(" pass word ");
  auto b = hash_password(" pass word ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 97u);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verify_password(" pass word ", *a));
  EXPECT_TRUE(verify_password(" pass word ", *b));
  EXPECT_FALSE(verify_password("pass word", *a));
  EXPECT_FALSE(verify_password(" pass word  ", *a));
}

TEST(PasswordHash, StoredSettingsAreTakenFromTheText) {
  EXPECT_TRUE(verify_password("secret-1", make_phc(Argon2_i, ARGON2_VERSION_13, 4096, 3, 1, "secret-1")));
  EXPECT_TRUE(verify_password("secret-1", make_phc(Argon2_d, ARGON2_VERSION_10, 1024, 1, 2, "secret-1")));
  EXPECT_TRUE(verify_password("secret-1", make_phc(Argon2_id, ARGON2_VERSION_13, 256, 1, 1, "secret-1", 16)));
  EXPECT_FALSE(verify_password("secret-2", make_phc(Argon2_i, ARGON2_VERSION_13, 4096, 3, 1, "secret-1")));
}

TEST(PasswordHash, MalformedOrOutOfBoundsTextsNeverVerify) {
  const std::string good = make_phc(Argon2_id, ARGON2_VERSION_13, 256, 1, 1, "pw");
  ASSERT_TRUE(verify_password("pw", good));
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string salt_and_hash = good.substr(good.find("$", good.find("p=1")));
  const std::vector<std::string> bad = {
      "",
      good.substr(1),                                        // no leading '$'
      replace("argon2id", "argon2x"),                        // unknown algorithm
      replace("argon2id", "Argon2id"),                       // not lower case
      replace("v=19", "v=18"),                               // unknown version
      replace("m=256,t=1,p=1", "m=256,t=1,p=1,q=4"),         // unknown parameter
      replace("m=256", "m=4"),                               // below the Argon2 minimum
      replace("t=1", "t=0"),
      "$argon2id$v=19$m=256,t=1,p=1" + salt_and_hash.substr(0, salt_and_hash.rfind('$')),  // no hash
      good.substr(0, good.rfind('$') + 1) + "AAAAAAAAAAA",   // hash of 8 bytes
      // Beyond what the server accepts: memory, passes, lanes.
      "$argon2id$v=19$m=1048576,t=1,p=1" + salt_and_hash,
      "$argon2id$v=19$m=256,t=100,p=1" + salt_and_hash,
      "$argon2id$v=19$m=4096,t=1,p=64" + salt_and_hash,
  };
  for (const auto& text : bad) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(verify_password("pw", text)) << text;
    // None of them costs a big computation.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << text;
  }
}

TEST(PasswordHash, DummyHashIsMadeOnceAndMatchesNothingElse) {
  const std::string& d1 = dummy_password_hash();
  const std::string& d2 = dummy_password_hash();
  EXPECT_EQ(&d1, &d2);
  EXPECT_TRUE(d1.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_FALSE(verify_password("geheim123", d1));
}

}  // namespace
}  // namespace korvo::auth
