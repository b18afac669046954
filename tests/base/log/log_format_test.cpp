#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <regex>

#include "base/log/log_detail.hpp"

namespace korvo::log::detail {
namespace {

using namespace std::chrono;

SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

TEST(LogMessage, FormsTheCapturedText) {
  const std::string owned = "alice smith";
  struct Case {
    std::string_view name;
    std::optional<std::string_view> message;
    std::vector<Field> fields;
    std::string_view expected;
  } const cases[] = {
      {"no message: leading blank", std::nullopt, {{"user", 5}}, " user=5"},
      {"message, then fields in order",
       "TURN über TCP nicht verfügbar",
       {{"error", "Address in use"}, {"port", 3478}},
       "TURN über TCP nicht verfügbar error=Address in use port=3478"},
      {"text without quotes", "joined", {{"name", owned}}, "joined name=alice smith"},
      {"debug form as given", "joined", {{"name", FieldValue::debug("\"alice\"")}}, "joined name=\"alice\""},
      {"booleans and signs",
       "m",
       {{"ok", true}, {"bad", false}, {"delta", -42}, {"max", std::numeric_limits<std::uint64_t>::max()}},
       "m ok=true bad=false delta=-42 max=18446744073709551615"},
      {"message field goes first", std::nullopt, {{"a", 1}, {"message", "hi"}}, "hi a=1"},
      {"message only", "shutting down", {}, "shutting down"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_message(c.message, c.fields), c.expected) << c.name;
  }
}

TEST(LogMessage, FloatsUseTheirDebugForm) {
  struct Case {
    double v;
    std::string_view expected;
  } const cases[] = {
      {2.0, "2.0"},       {1.5, "1.5"},       {-3.0, "-3.0"},          {0.0, "0.0"},
      {-0.0, "-0.0"},     {0.1 + 0.2, "0.30000000000000004"},          {1e-4, "0.0001"},
      {1.5e-7, "1.5e-7"}, {1e16, "1e16"},     {1234567.25, "1234567.25"}, {-2.5e20, "-2.5e20"},
      {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_value(out, FieldValue(c.v));
    EXPECT_EQ(out, c.expected) << c.v;
  }
}

TEST(LogLine, FileAndConsoleLayout) {
  const auto t = at(2026, 12, 16, 22, 22, 23, 123456);
  const Field fields[] = {{"path", "/data/quill.db"}, {"n", 3}};
  EXPECT_EQ(format_line(t, Level::Info, "korvo::db", "opened", fields, false),
            "2026-12-16T22:22:23.123456Z  INFO korvo::db: opened path=/data/quill.db n=3");
  EXPECT_EQ(format_line(t, Level::Error, std::nullopt, "opened", fields, false),
            "2026-12-16T22:22:23.123456Z ERROR opened path=/data/quill.db n=3");
  const Field only[] = {{"user", 5}};
  EXPECT_EQ(format_line(t, Level::Warn, "korvo::hub", std::nullopt, only, false),
            "2026-12-16T22:22:23.123456Z  WARN korvo::hub: user=5");
  EXPECT_EQ(format_line(t, Level::Debug, std::nullopt, std::nullopt, only, false),
            "2026-12-16T22:22:23.123456Z DEBUG user=5");
}

TEST(LogLine, ColourCodesOnlyWhenAsked) {
  const auto t = at(2026, 1, 2, 3, 4, 5);
  const Field fields[] = {{"port", 8443}};
  const auto plain = format_line(t, Level::Warn, std::nullopt, "listening", fields, false);
  const auto coloured = format_line(t, Level::Warn, std::nullopt, "listening", fields, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[33m"), std::string::npos) << "warn is yellow";
  EXPECT_EQ(strip_ansi(coloured), plain);
}

TEST(LogLine, TimestampIsUtcWithMicroseconds) {
  EXPECT_EQ(format_timestamp(SysTime{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(format_timestamp(at(2024, 2, 29, 23, 59, 59, 999999)), "2024-02-29T23:59:59.999999Z");
  EXPECT_EQ(log_file_name(at(2024, 2, 29, 23, 59, 59, 999999)), "korvo-server.2024-02-29.log");
  EXPECT_EQ(log_file_name(at(2024, 3, 1, 0, 0, 0)), "korvo-server.2024-03-01.log");
}

TEST(LogConsole, NoColorSwitch) {
  struct Case {
    const char* value;
    bool colour;
  } const cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}, {"\xff", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(colour_enabled(c.value), c.colour) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace korvo::log::detail
