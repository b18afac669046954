#include "base/unicode_text.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(UnicodeText, NextCodePoint) {
  struct Case {
    std::string text;
    char32_t cp;
    std::size_t length;  // bytes consumed
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA4x", U'\u00E4', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      // Ill-formed: one U+FFFD for the longest valid beginning, never past the end.
      {"\xE2\x82" "A", 0xFFFD, 2},
      {"\xF0\x9F\x98", 0xFFFD, 3},
      {"\xFF", 0xFFFD, 1},
      {"\xC0\x8A", 0xFFFD, 1},      // an overlong line feed is no line feed
      {"\xED\xA0\x80", 0xFFFD, 1},  // a surrogate
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(c.text, i), c.cp) << c.text;
    EXPECT_EQ(i, c.length) << c.text;
  }
}

TEST(UnicodeText, CountAndCut) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("Grüße €"), 7u);
  EXPECT_EQ(count_chars("\xF0\x9F\x98\x80" "a"), 2u);
  EXPECT_EQ(truncate_chars("Grüße", 3), "Grü");
  EXPECT_EQ(truncate_chars("Grüße", 0), "");
  EXPECT_EQ(truncate_chars("Grüße", 99), "Grüße");
  EXPECT_EQ(truncate_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 1), "\xF0\x9F\x98\x80");
}

TEST(UnicodeText, TrimsWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u00A0\u3000\u2003x\u2028\u0085", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is no white space
      {"x\u00A0y", "x\u00A0y"},
      {" \u00A0 ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

TEST(UnicodeText, WellFormedness) {
  struct Case {
    std::string text;
    std::size_t first_invalid;  // npos: well-formed
  };
  constexpr auto ok = std::string_view::npos;
  const Case cases[] = {
      {"", ok},
      {"Grüße 😀", ok},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", ok},  // U+FFFF and U+10FFFF
      {"a\xED\xA0\x80", 1},                    // a surrogate
      {"\xC0\xAF", 0},                          // overlong
      {"ab\xE0\x9F\xBF", 2},                    // overlong three-byte form
      {"\xF4\x90\x80\x80", 0},                  // past U+10FFFF
      {"x\xE2\x82", 1},                          // cut off at the end
      {"\xC3\x28", 0},
      {"\x80", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), c.first_invalid == ok) << c.text;
  }
}

TEST(UnicodeText, LossyRepairReplacesEachIllFormedSequenceOnce) {
  EXPECT_EQ(utf8_lossy("Grüße"), "Grüße");
  EXPECT_EQ(utf8_lossy("a\xE2\x82" "b"), "a\uFFFDb");  // the valid beginning is one sequence
  EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\uFFFD\uFFFD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is no beginning
}

TEST(UnicodeText, EncodesCodePoints) {
  for (char32_t cp : {U'a', U'\u00E4', U'\u20AC', U'\U0001F600', char32_t{0x10FFFF}}) {
    std::string out;
    append_utf8(out, cp);
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(out, i), cp);
    EXPECT_EQ(i, out.size());
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(UnicodeText, ControlCharacters) {
  for (char32_t cp : {U'\0', U'\t', U'\n', U'\x1F', U'\x7F', U'\u0085', U'\u009F'}) EXPECT_TRUE(is_control_char(cp));
  for (char32_t cp : {U' ', U'~', U'\u00A0', U'\u2028', char32_t{0xFFFD}}) EXPECT_FALSE(is_control_char(cp));
}

}  // namespace
}  // namespace korvo
