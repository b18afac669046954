#include <gtest/gtest.h>

#include <set>

#include "base/random.hpp"

namespace korvo {
namespace {

TEST(Random, CodesUseOnlyTheInviteAlphabetAndReachAllOfIt) {
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  for (std::size_t len : {0u, 8u, 12u, 20u}) EXPECT_EQ(random_code(len).size(), len);
  const std::string sample = random_code(8192);
  std::set<char> seen(sample.begin(), sample.end());
  EXPECT_EQ(seen, std::set<char>(alphabet.begin(), alphabet.end()));
  EXPECT_NE(random_code(12), random_code(12));
}

TEST(Random, HexIsLowerCaseAndTwiceTheByteCount) {
  for (std::size_t n : {0u, 8u, 16u, 32u}) {
    const auto hex = random_hex(n);
    EXPECT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  EXPECT_NE(random_hex(16), random_hex(16));
  EXPECT_EQ(random_bytes(33).size(), 33u);
}

}  // namespace
}  // namespace korvo
