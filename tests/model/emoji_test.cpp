/*
 * Runs is_valid_emoji over a table of byte strings and compares its verdict with the one stated in
 * the row. The strings are spelled as UTF-8 escapes, so the tested bytes do not depend on the
 * encoding of the source. Accepted rows reach up to 8 characters and 32 bytes; refused rows cover
 * length, pure ASCII, white space, control characters and malformed UTF-8.
 */
#include "model/emoji.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvo {
namespace {

struct EmojiCase {
  const char* what;
  // A std::string keeps its length, so the NUL row really holds 5 bytes; a plain C string would
  // end before the zero byte.
  std::string text;
  bool valid;
};

TEST(EmojiRule, Table) {
  const std::string thumbs = "\xF0\x9F\x91\x8D";           // U+1F44D, 4 bytes
  const std::string skin = "\xF0\x9F\x8F\xBD";             // U+1F3FD skin-tone modifier
  const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";    // U+2764 U+FE0F
  const std::string e_acute = "\xC3\xA9";                  // U+00E9
  const std::string cjk = "\xE4\xB8\x80";                  // U+4E00, 3 bytes
  std::string eight_cjk;
  for (int i = 0; i < 8; ++i) eight_cjk += cjk;  // 8 characters, 24 bytes
  std::string nine_thumbs;
  for (int i = 0; i < 9; ++i) nine_thumbs += thumbs;
  // Meets both limits at once. A code point takes at most 4 bytes, so 33 bytes need at least 9
  // characters, while eight_cjk + e_acute breaks the character limit at just 26 bytes.
  std::string eight_thumbs;
  for (int i = 0; i < 8; ++i) eight_thumbs += thumbs;  // 8 characters, 32 bytes

  const EmojiCase cases[] = {
      {"one emoji", thumbs, true},
      {"emoji with skin tone (two characters)", thumbs + skin, true},
      {"emoji with variation selector", heart, true},
      {"one accented letter", e_acute, true},
      {"eight characters in 24 bytes", eight_cjk, true},
      {"eight four-byte emoji, exactly 32 bytes", eight_thumbs, true},
      {"ASCII mixed with one non-ASCII character", "a" + e_acute, true},
      {"empty", "", false},
      {"single ASCII letter", "a", false},
      {"short code between colons", ":thumbsup:", false},
      {"ASCII smiley", ":)", false},
      {"nine emoji", nine_thumbs, false},
      {"nine characters", eight_cjk + e_acute, false},
      {"33 bytes", eight_thumbs + "a", false},
      {"blank before", " " + thumbs, false},
      {"blank after", thumbs + " ", false},
      {"two emoji separated by a blank", thumbs + " " + thumbs, false},
      {"no-break space", thumbs + "\xC2\xA0", false},
      {"ideographic space", "\xE3\x80\x80" + thumbs, false},
      {"line separator", thumbs + "\xE2\x80\xA8", false},
      {"next line U+0085 (white space and control)", thumbs + "\xC2\x85", false},
      {"C1 control U+0090", thumbs + "\xC2\x90", false},
      {"tab", thumbs + "\t", false},
      {"NUL", thumbs + std::string(1, '\0'), false},
      {"DEL", thumbs + "\x7F", false},
      {"lone continuation byte", "\x80", false},
      {"truncated sequence", "\xF0\x9F\x91", false},
      {"overlong encoding of '/'", "\xC0\xAF", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(is_valid_emoji(c.text), c.valid) << c.what;
}

}  // namespace
}  // namespace korvo
