#include <gtest/gtest.h>

#include "base/log/log_detail.hpp"

namespace korvo::log::detail {
namespace {

struct Probe {
  Level level;
  std::string_view target;
  bool passes;
};

struct FilterCase {
  std::string_view name;
  std::optional<std::string_view> env;
  std::string_view level_text;
  std::vector<Probe> probes;
};

TEST(LogFilter, SelectsAndMatchesDirectives) {
  const FilterCase cases[] = {
      {"no variable: configured level, network stacks held at warn",
       std::nullopt,
       "info",
       {{Level::Info, "korvo::db", true},
        {Level::Debug, "korvo::db", false},
        {Level::Info, "korvo::turn", false},
        {Level::Info, "korvo::turn::relay", false},
        {Level::Warn, "korvo::turn::relay", true},
        {Level::Info, "korvo::netutil", false},
        {Level::Info, "korvo::http_engine::h2", false},
        {Level::Info, "korvo::http_layer", false},
        {Level::Error, "korvo::http_layer", true},
        {Level::Info, "korvo_server", true}}},
      {"variable 'debug' overrides everything, the quiet stacks included",
       "debug",
       "error",
       {{Level::Debug, "korvo::turn", true},
        {Level::Debug, "korvo::http_layer", true},
        {Level::Debug, "korvo::db", true},
        {Level::Trace, "korvo::db", false}}},
      {"one bad level word discards the whole variable",
       "korvo=debug,korvo::db=loud",
       "info",
       {{Level::Debug, "korvo::x", false}, {Level::Info, "korvo::x", true}, {Level::Info, "korvo::turn", false}}},
      {"an unknown bare word is not a target: the variable is discarded",
       "verbose",
       "warn",
       {{Level::Info, "korvo::db", false}, {Level::Warn, "korvo::db", true}}},
      {"a directive with an empty target discards the variable",
       "=debug",
       "info",
       {{Level::Debug, "korvo::db", false}, {Level::Info, "korvo::db", true}}},
      {"variable that is not valid UTF-8 is ignored",
       "debug,\xff\xfe",
       "info",
       {{Level::Debug, "korvo::db", false}, {Level::Info, "korvo::db", true}}},
      {"empty variable: nothing passes",
       "",
       "info",
       {{Level::Error, "korvo::db", false}, {Level::Error, "", false}}},
      {"longest matching target wins, whatever the order",
       "info,korvo::db=trace,korvo=error,korvo::db::pool=warn",
       "error",
       {{Level::Trace, "korvo::db", true},
        {Level::Trace, "korvo::dbx", true},  // a plain prefix, not a module boundary
        {Level::Info, "korvo::db::pool", false},
        {Level::Warn, "korvo::db::pool::conn", true},
        {Level::Warn, "korvo::http", false},
        {Level::Error, "korvo::http", true},
        {Level::Info, "other", true},
        {Level::Debug, "other", false}}},
      {"off silences a target; others keep the default",
       "korvo::db=off,warn",
       "info",
       {{Level::Error, "korvo::db", false}, {Level::Warn, "korvo::hub", true}, {Level::Info, "korvo::hub", false}}},
      {"a target directive alone lets nothing else through",
       "korvo::db=debug",
       "info",
       {{Level::Debug, "korvo::db", true}, {Level::Error, "korvo::hub", false}}},
      {"empty directives and blanks are skipped; later directive for a target wins",
       " ,, korvo=info ,korvo=error,,",
       "trace",
       {{Level::Warn, "korvo::db", false}, {Level::Error, "korvo::db", true}, {Level::Error, "x", false}}},
      {"level words ignore letter case",
       "WARN,korvo::db=Debug",
       "info",
       {{Level::Info, "x", false}, {Level::Warn, "x", true}, {Level::Debug, "korvo::db", true}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notices;
    auto filter = select_filter(c.env, c.level_text, [&](std::string_view n) { notices.emplace_back(n); });
    for (const auto& p : c.probes) {
      EXPECT_EQ(filter.enabled(p.level, p.target), p.passes)
          << c.name << ": level " << level_upper(p.level) << " target '" << p.target << "'";
    }
    // A rejected environment value is dropped silently.
    EXPECT_TRUE(notices.empty()) << c.name;
  }
}

TEST(LogFilter, BadDirectiveInDefaultTextIsSkippedWithNotice) {
  std::vector<std::string> notices;
  auto filter = select_filter(std::nullopt, "loud", [&](std::string_view n) { notices.emplace_back(n); });
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("`loud`"), std::string::npos) << notices[0];
  // The fixed directives still hold; with no level, other targets are silent.
  EXPECT_TRUE(filter.enabled(Level::Warn, "korvo::turn"));
  EXPECT_FALSE(filter.enabled(Level::Info, "korvo::turn"));
  EXPECT_FALSE(filter.enabled(Level::Error, "korvo::db"));
}

TEST(LogFilter, MostVerboseLevelCoversEveryDirective) {
  struct Case {
    std::string_view text;
    std::uint8_t expected;
  } const cases[] = {
      {"", kOff},
      {"off", kOff},
      {"warn", static_cast<std::uint8_t>(Level::Warn)},
      {"warn,korvo::db=trace", static_cast<std::uint8_t>(Level::Trace)},
      {"korvo::db=off,error", static_cast<std::uint8_t>(Level::Error)},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(f->most_verbose(), c.expected) << c.text;
  }
}

TEST(LogFilter, NothingPassesBeforeSetUp) {
  // This test binary never installs the pipeline in its own process.
  EXPECT_FALSE(enabled(Level::Error, "korvo::db"));
}

}  // namespace
}  // namespace korvo::log::detail
