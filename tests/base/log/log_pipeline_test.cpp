// The whole set-up runs once per process, so every test here runs it in a forked child
// and checks what the child left behind: its stdout and stderr, the log folder, and a dump
// of the capture buffer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>

#include "base/log/log.hpp"
#include "base/log/log_detail.hpp"
#include "base/log/log_test_support.hpp"

namespace korvo::log {
namespace {

namespace fs = std::filesystem;
using korvo::log::testing::read_lines;
using korvo::log::testing::read_text;
using korvo::log::testing::TempDir;
using korvo::log::testing::write_text;

struct ChildEnv {
  std::optional<std::string> korvo_log;
  std::optional<std::string> no_color;
};

struct ChildResult {
  int exit_code = -1;
  std::vector<std::string> out;
  std::string err;
  std::vector<std::string> capture;  // "LEVEL|target|message"
};

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ChildResult run_child(const fs::path& work, const ChildEnv& env, const std::function<int()>& body) {
  const auto out_path = work / "stdout.txt", err_path = work / "stderr.txt", cap_path = work / "capture.txt";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) ::_exit(97);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    set_env("KORVO_LOG", env.korvo_log);
    set_env("NO_COLOR", env.no_color);
    int code = 98;
    try {
      code = body();
      std::string dump;
      for (const auto& r : LogBuffer::instance().snapshot()) dump += r.level + "|" + r.target + "|" + r.message + "\n";
      write_text(cap_path, dump);
    } catch (...) {
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  ChildResult result;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return result;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_lines(out_path);
  result.err = read_text(err_path);
  result.capture = read_lines(cap_path);
  return result;
}

std::string strip_ansi(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// Drops the leading time stamp after checking its form.
std::string after_timestamp(const std::string& line) {
  static const std::regex ts(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  const auto plain = strip_ansi(line);
  EXPECT_TRUE(std::regex_search(plain, ts)) << plain;
  return plain.size() > 27 ? plain.substr(27) : plain;
}

std::vector<std::string> after_timestamps(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(after_timestamp(l));
  return out;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(LogPipeline, EventsReachCaptureFileAndConsole) {
  TempDir tmp;
  const auto logs = tmp.path() / "data" / "logs";  // parents are created too
  const auto before = std::chrono::system_clock::now();
  auto r = run_child(tmp.path(), {}, [&] {
    auto guard = init_logging(logs, "info", 7);
    auto second = init_logging(tmp.path() / "other", "trace", 1);
    info("korvo::db", "opened", {{"path", "/p"}, {"n", 3}});
    debug("korvo::db", "hidden");
    trace("korvo::hub", "hidden");
    info("korvo::turn::relay", "noise");
    warn("korvo::turn", "relay warn");
    emit_split(Level::Info, "korvo_server", "Setup code: ABCD-1234", "Setup code: ****");
    emit(Level::Info, "korvo::db", std::nullopt, {{"user", 5}});
    const bool had_guard = guard != nullptr;
    guard.reset();  // writes out the queued lines
    return (had_guard ? 0 : 10) + (second ? 20 : 0);
  });
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.exit_code, 0) << "10: no guard, 20: second set-up returned a guard";
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(tmp.path() / "other")) << "a second set-up changes nothing";

  EXPECT_EQ(r.capture, (std::vector<std::string>{"INFO|korvo::db|opened path=/p n=3", "WARN|korvo::turn|relay warn",
                                                 "INFO|korvo_server|Setup code: ****", "INFO|korvo::db| user=5"}));

  ASSERT_EQ(r.out.size(), 4u);
  EXPECT_NE(r.out[0].find('\x1b'), std::string::npos) << "colours are on by default";
  EXPECT_EQ(after_timestamps(r.out),
            (std::vector<std::string>{"  INFO opened path=/p n=3", "  WARN relay warn",
                                      "  INFO Setup code: ABCD-1234", "  INFO user=5"}));

  auto files = files_in(logs);
  ASSERT_EQ(files.size(), 1u);
  const auto name = files[0].filename().string();
  EXPECT_TRUE(name == detail::log_file_name(before) || name == detail::log_file_name(after)) << name;
  const auto text = read_text(files[0]);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("ABCD-1234"), std::string::npos) << "the setup code stays off the file";
  EXPECT_EQ(after_timestamps(read_lines(files[0])),
            (std::vector<std::string>{"  INFO korvo::db: opened path=/p n=3", "  WARN korvo::turn: relay warn",
                                      "  INFO korvo_server: Setup code: ****", "  INFO korvo::db: user=5"}));
}

TEST(LogPipeline, FilterVariableAndNoColor) {
  struct Case {
    std::string_view name;
    ChildEnv env;
    std::string level;
    std::vector<std::string> captured;
    bool colour;
  } const cases[] = {
      {"empty variable lets nothing through", {"", std::nullopt}, "trace", {}, true},
      {"debug reaches the quiet stacks; the configured level has no effect",
       {"debug", std::nullopt},
       "error",
       {"DEBUG|korvo::turn|t-debug", "INFO|korvo::db|db-info", "ERROR|korvo::db|db-error"},
       true},
      {"a bad directive discards the variable", {"debug,korvo=loud", std::nullopt}, "error",
       {"ERROR|korvo::db|db-error"}, true},
      {"NO_COLOR=1 turns colours off", {std::nullopt, "1"}, "info",
       {"INFO|korvo::db|db-info", "ERROR|korvo::db|db-error"}, false},
      {"empty NO_COLOR leaves them on", {std::nullopt, ""}, "info",
       {"INFO|korvo::db|db-info", "ERROR|korvo::db|db-error"}, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const auto logs = tmp.path() / "logs";
    auto r = run_child(tmp.path(), c.env, [&] {
      auto guard = init_logging(logs, c.level, 7);
      debug("korvo::turn", "t-debug");
      info("korvo::db", "db-info");
      error("korvo::db", "db-error");
      return guard ? 0 : 10;
    });
    ASSERT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.capture, c.captured) << c.name;
    ASSERT_EQ(r.out.size(), c.captured.size()) << c.name;
    for (const auto& line : r.out) {
      EXPECT_EQ(line.find('\x1b') != std::string::npos, c.colour) << c.name << ": " << line;
    }
    auto files = files_in(logs);
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_EQ(read_lines(files[0]).size(), c.captured.size()) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(LogPipeline, PlainFileNamedLogsMeansNoFileOutput) {
  TempDir tmp;
  const auto logs = tmp.path() / "logs";
  write_text(logs, "not a folder\n");
  auto r = run_child(tmp.path(), {}, [&] {
    auto guard = init_logging(logs, "info", 7);
    info("korvo_server", "Korvo-Server 1.0.2 gestartet");
    return guard ? 10 : 0;
  });
  ASSERT_EQ(r.exit_code, 0) << "no guard without a file output";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_text(logs), "not a folder\n");
  EXPECT_EQ(r.capture, std::vector<std::string>{"INFO|korvo_server|Korvo-Server 1.0.2 gestartet"});
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(after_timestamp(r.out[0]), "  INFO Korvo-Server 1.0.2 gestartet");
}

TEST(LogPipeline, SetUpPrunesOldFilesAndAppendsToToday) {
  TempDir tmp;
  const auto logs = tmp.path() / "logs";
  fs::create_directory(logs);
  const auto today = detail::log_file_name(std::chrono::system_clock::now());
  for (auto name : {"korvo-server.2000-01-01.log", "korvo-server.2000-01-02.log"}) write_text(logs / name, "old\n");
  write_text(logs / today, "earlier today\n");
  auto r = run_child(tmp.path(), {}, [&] {
    auto guard = init_logging(logs, "info", 0);
    info("korvo_server", "restarted");
    return guard ? 0 : 10;
  });
  ASSERT_EQ(r.exit_code, 0);
  auto files = files_in(logs);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0].filename(), today);
  auto lines = read_lines(files[0]);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier today");
  EXPECT_EQ(after_timestamp(lines[1]), "  INFO korvo_server: restarted");
}

}  // namespace
}  // namespace korvo::log
