// The channel-name rule: text channels lower-cased with the full Unicode mapping and joined
// with hyphens at every White_Space run; voice channels only trimmed.
#include <gtest/gtest.h>

#include "features/admin/common.hpp"

namespace korvo::admin {
namespace {

struct NameCase {
  const char* kind;
  std::string in;
  std::string out;  // the stored name, or the error message
  bool ok = true;
};

TEST(ChannelName, NormalisesTextChannelsOnly) {
  const std::string sixty_four(64, 'A');
  const NameCase cases[] = {
      {"text", "  Hallo   Welt  ", "hallo-welt"},
      {"text", "ÄRGER ÜBER ÖL", "ärger-über-öl"},
      {"voice", "  ÄRGER  ÜBER ÖL ", "ÄRGER  ÜBER ÖL"},
      {"text",
       "a\xC2\xA0"
       "b",
       "a-b"},  // no-break space splits
      {"text",
       "a\xE3\x80\x80"
       "b\xE2\x80\xAF"
       "c",
       "a-b-c"},  // ideographic and narrow no-break space
      {"text",
       "a\xE2\x80\x8B"
       "b",
       "a\xE2\x80\x8B"
       "b"},                     // zero-width space is no White_Space
      {"text", "ΟΔΟΣ", "οδος"},  // final sigma
      {"text", "a--b", "a--b"},
      {"text", "a - b", "a---b"},
      {"text", "İ", "i\xCC\x87"},  // full mapping: longer than the input
      {"text", sixty_four, std::string(64, 'a')},
      {"text", std::string(65, 'a'), "Kanalname: höchstens 64 Zeichen", false},
      {"text", "a\tb", "Kanalname: enthält unzulässige Steuerzeichen", false},
      {"voice", "a\nb", "Kanalname: enthält unzulässige Steuerzeichen", false},
      {"text", "    ", "Kanalname: darf nicht leer sein", false},
      {"voice", "", "Kanalname: darf nicht leer sein", false},
  };
  for (const auto& c : cases) {
    auto got = validate_channel_name(c.kind, c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().msg;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().kind, ErrorKind::Validation);
      EXPECT_EQ(got.error().msg, c.out) << c.in;
    }
  }
}

// The limit counts the trimmed name before lower-casing: 64 capital dotted Is pass and are
// stored longer than 64 characters.
TEST(ChannelName, LimitAppliesBeforeLowerCasing) {
  std::string name;
  for (int i = 0; i < 64; ++i) name += "İ";
  auto got = validate_channel_name("text", name);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->size(), 64u * 3);
}

}  // namespace
}  // namespace korvo::admin
