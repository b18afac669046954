#include "base/de_messages.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace korvo::de {
namespace {

TEST(DeMessages, FloatTextIsShortestPlainDecimalThatReadsBack) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {10.0, "10.0"},
      {7878.0, "7878.0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000.0"},
      {5e22, "50000000000000000000000.0"},  // shortest digits, not the exact binary value
      {1.5e-10, "0.00000000015"},
      {-1234.5e-2, "-12.345"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
}

TEST(DeMessages, FloatTextRoundTripsExtremesWithoutExponent) {
  const double values[] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(), 1.5e300, 5e-324, 0.1 + 0.2};
  for (double v : values) {
    std::string text = float_text(v);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc{}) << text;
    EXPECT_EQ(back, v) << text;
  }
}

TEST(DeMessages, ShortestFloatTextSwitchesToExponentOutsidePlainRange) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {-9.223372036854776e18, "-9.223372036854776e18"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortest_float_text(c.value), c.text) << c.text;
  EXPECT_EQ(unexpected_json_float(1e20), "floating point `1e20`");
  const std::string_view words[] = {"online", "idle"};
  EXPECT_EQ(unknown_variant("x", std::span<const std::string_view>(words)), "unknown variant `x`, expected `online` or `idle`");
}

TEST(DeMessages, UnexpectedDescriptions) {
  EXPECT_EQ(unexpected_string("7878"), "string \"7878\"");
  EXPECT_EQ(unexpected_string("a\"b\\c\td\n\r\x01\x7f"), R"(string "a\"b\\c\td\n\r\u{1}\u{7f}")");
  EXPECT_EQ(unexpected_string(std::string_view("x\0y", 3)), R"(string "x\0y")");
  EXPECT_EQ(unexpected_string("Grüße \xC2\x85"), "string \"Grüße \\u{85}\"");
  EXPECT_EQ(unexpected_integer(-1), "integer `-1`");
  EXPECT_EQ(unexpected_unsigned(18446744073709551615ull), "integer `18446744073709551615`");
  EXPECT_EQ(unexpected_float(7878.0), "floating point `7878.0`");
  EXPECT_EQ(unexpected_float(std::nan("")), "floating point `NaN`");
  EXPECT_EQ(unexpected_bool(true), "boolean `true`");
  EXPECT_EQ(unexpected_bool(false), "boolean `false`");
  EXPECT_EQ(unexpected_sequence(), "sequence");
  EXPECT_EQ(unexpected_map(), "map");
  EXPECT_EQ(unexpected_datetime(), "datetime");
  EXPECT_EQ(unexpected_null(), "null");
}

TEST(DeMessages, MessageForms) {
  EXPECT_EQ(invalid_type(unexpected_string("7878"), "u16"), "invalid type: string \"7878\", expected u16");
  EXPECT_EQ(invalid_value(unexpected_integer(65536), "u16"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(invalid_length(0, "struct IceServer with 3 elements"),
            "invalid length 0, expected struct IceServer with 3 elements");
  EXPECT_EQ(missing_field("urls"), "missing field `urls`");
  EXPECT_EQ(duplicate_field("token"), "duplicate field `token`");
}

TEST(DeMessages, UnknownVariantListsTheChoices) {
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_variant("x", {"a"}), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", {"closed", "invite", "approval", "open"}),
            "unknown variant `x`, expected one of `closed`, `invite`, `approval`, `open`");
  EXPECT_EQ(unknown_field("y", {"a", "b", "c"}), "unknown field `y`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("y", {}), "unknown field `y`, there are no fields");
}

}  // namespace
}  // namespace korvo::de
