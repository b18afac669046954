#include "base/json/json_write.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace korvo::json {
namespace {

TEST(JsonWrite, StringsEscapeOnlyQuoteBackslashAndC0Controls) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"/ü€😀", "\"/ü€😀\""},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f\xc2\x85", "\"\x7f\xc2\x85\""},  // DEL and C1 controls stay plain
      // Bytes that are no UTF-8 become U+FFFD, so the frame stays valid text.
      {"a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xc3", "\"\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWrite, NumbersInShortestForm) {
  struct Case {
    nlohmann::json value;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.0, "1.0"},
      {12.3, "12.3"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e20, "1e20"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(c.value), c.text) << c.text;
}

TEST(JsonWrite, CompactWithSortedKeys) {
  auto v = nlohmann::json::parse(R"({ "b": [1, {"y": null, "x": false}], "a": "s", "B": {} })");
  EXPECT_EQ(dump(v), R"({"B":{},"a":"s","b":[1,{"x":false,"y":null}]})");
}

}  // namespace
}  // namespace korvo::json
