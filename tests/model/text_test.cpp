/*
 * Checks the cleaning of text typed by users. The expected results fix the order of the steps:
 * line breaks become \n, white space at the ends is trimmed, the length is tested, and control
 * characters come last. validate_name adds that the result must not be empty, and text_or_empty
 * turns a refusal into an empty string.
 */
#include "model/text.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

// Takes a string because one character may span several bytes: repeat("ä", 4000) is 4000
// characters in 8000 bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The label and the limit in these messages match the arguments of validate_text in the table test
// and have to change along with them.
const std::string kTooLong = "Nachricht: höchstens 4000 Zeichen";
const std::string kControl = "Nachricht: enthält unzulässige Steuerzeichen";

TEST(TextRule, Table) {
  struct Case {
    std::string input;
    bool multi_line;
    std::string result;  // the cleaned text, or the message when `fails`
    bool fails = false;
  };
  // In "a\r\r\nb" the lone \r and the pair \r\n give one \n each, hence two. A trailing line break
  // passes in single-line text because trimming removes it before the control check. "\x01" and
  // "b" are separate literals, as the hex escape would otherwise take in the b.
  const Case cases[] = {
      // Line breaks.
      {"a\r\nb", true, "a\nb"},
      {"a\rb", true, "a\nb"},
      {"a\r\r\nb", true, "a\n\nb"},
      {"a\n\rb", true, "a\n\nb"},
      {"a\nb", false, kControl, true},
      {"a\r\nb", false, kControl, true},
      {"ab\r\n", false, "ab"},
      // Trimming by Unicode White_Space, inside left alone.
      {"  hallo welt \t\n", true, "hallo welt"},
      {"\u00A0x\u00A0y\u00A0", false, "x\u00A0y"},
      {"\u3000\u2003\u1680\u2028\u2029\u202F\u205Fx\u0085\v\f", false, "x"},
      {"\u200Bx\u200B", false, "\u200Bx\u200B"},  // a zero-width space is no white space
      {" \n \r\n ", true, ""},
      {"", false, ""},
      // Control characters.
      {"a\tb", true, "a\tb"},
      {"a\tb", false, kControl, true},
      {"a\x01" "b", true, kControl, true},
      {"a\x7f" "b", true, kControl, true},
      {"a\u0085b", true, kControl, true},
      {"a\u009Fb", true, kControl, true},
      {"a\u00A0b", true, "a\u00A0b"},
      {"a\vb", true, kControl, true},
      // Length in code points, tested before control characters.
      {repeat("ä", 4000), true, repeat("ä", 4000)},
      {repeat("😀", 4000), true, repeat("😀", 4000)},
      {"  " + repeat("x", 4000) + "\n\u3000", true, repeat("x", 4000)},
      {repeat("ä", 4001), true, kTooLong, true},
      {repeat("x", 3999) + "\x01\x02", true, kTooLong, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto r = validate_text(c.input, 4000, c.multi_line, "Nachricht");
    if (c.fails) {
      ASSERT_FALSE(r) << "case " << i;
      EXPECT_EQ(r.error().kind, ErrorKind::Validation);
      EXPECT_EQ(r.error().msg, c.result) << "case " << i;
    } else {
      ASSERT_TRUE(r) << "case " << i << ": " << r.error().msg;
      // Compares with == and prints sizes, so a failure does not dump thousands of characters.
      EXPECT_TRUE(*r == c.result) << "case " << i << ": got " << r->size() << " bytes, want " << c.result.size();
    }
  }
}

// 32 euro signs take 96 bytes and pass, so the limit does not count bytes.
TEST(TextRule, ExactMaximumPassesWhateverTheBytes) {
  EXPECT_TRUE(validate_text(repeat("€", 32), 32, false, "Rollenname"));
  auto over = validate_text(repeat("€", 33), 32, false, "Rollenname");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().msg, "Rollenname: höchstens 32 Zeichen");
}

// White space alone is trimmed to nothing and then refused, whereas validate_text accepts an empty
// result.
TEST(TextRule, Names) {
  auto empty = validate_name(" \t ", 64, "Kanalname");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::Validation);
  EXPECT_EQ(empty.error().msg, "Kanalname: darf nicht leer sein");
  EXPECT_EQ(validate_name(" allgemein\n", 64, "Kanalname").value(), "allgemein");
  EXPECT_EQ(validate_name("a\tb", 64, "Kanalname").error().msg, "Kanalname: enthält unzulässige Steuerzeichen");
  EXPECT_EQ(validate_name(repeat("k", 65), 64, "Kanalname").error().msg, "Kanalname: höchstens 64 Zeichen");
}

// The caller cannot tell a refused text from an empty one: 257 characters against a limit of 256
// and a line break inside both give "".
TEST(TextRule, LenientFieldsBecomeEmpty) {
  EXPECT_EQ(text_or_empty("  Spam ", 256, "Grund"), "Spam");
  EXPECT_EQ(text_or_empty(repeat("g", 257), 256, "Grund"), "");
  EXPECT_EQ(text_or_empty("Laptop\nzwei", 64, "Gerät"), "");
}

}  // namespace
}  // namespace korvo
