#pragma once
// A real server started in-process on an ephemeral port and a temporary data folder, and a
// real client (curl as a subprocess) to talk to it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/startup.hpp"
#include "config/config.hpp"
#include "net/runtime.hpp"
#include "state/app_state.hpp"
#include "support/process.hpp"

namespace korvo::test {

struct CurlResult {
  int status = 0;
  std::string http_version;  // "1.1" or "2"
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, names lower-case
  std::string all_headers;  // raw text of every header block (interim ones included)
  std::string body;
  int exit_code = 0;

  std::optional<std::string> header(const std::string& name) const;
  std::vector<std::string> header_all(const std::string& name) const;
};

// Runs curl once for several URLs (one connection, so the requests follow each other
// quickly) and returns each answer's status in order.
std::vector<int> run_curl_statuses(const std::vector<std::string>& args, const std::vector<std::string>& urls);

// Runs curl -s -k with exactly these arguments; returns its exit code.
int run_curl_plain(const std::vector<std::string>& args);

// Runs curl with -s -k and the arguments; the body goes to a file, not the terminal.
CurlResult run_curl(const std::vector<std::string>& args);

void write_bytes(const std::filesystem::path& p, const std::string& bytes);
std::string read_bytes(const std::filesystem::path& p);

class ApiServer {
 public:
  struct Options {
    bool tls = true;
    double auth_burst = 1e6;  // tests other than the limiter's must not run into it
    double auth_per_min = 6.0;
    // Changes to the configuration the server starts with (after the fields above are set).
    std::function<void(config::Config&)> configure;
  };
  ApiServer();
  explicit ApiServer(Options opt);
  ~ApiServer();

  AppState& state() { return *running_->state; }
  boost::asio::io_context& io() { return rt_->io(); }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  std::string base() const;  // https://127.0.0.1:<port> or http://...
  unsigned short port() const { return port_; }

  // curl against the server: method, path (with query), extra args.
  CurlResult request(const std::string& method, const std::string& path, std::vector<std::string> extra = {});

  // Runs SQL on the server's connection (through its database thread).
  void exec_sql(const std::string& sql);
  std::int64_t query_int(const std::string& sql);
  std::optional<std::string> query_text(const std::string& sql);
  void reload_snapshot();

  // The setup code as start-up wrote it.
  std::string setup_code() const;
  // A temporary file with these bytes.
  std::filesystem::path temp_file(const std::string& bytes);

  // Registers (under the mode "open") and logs in; returns the token.
  std::string register_user(const std::string& name, const std::string& password = "geheim123",
                             const std::string& source = "127.0.0.1");
  std::int64_t user_id(const std::string& name);

 private:
  Options opt_;
  TempDir dir_;
  TempDir scratch_;
  int scratch_n_ = 0;
  unsigned short port_ = 0;
  std::unique_ptr<Runtime> rt_;
  std::optional<RunningServer> running_;
};

std::string bearer(const std::string& token);

// The answer is the JSON error of an ApiError: this status, code and message.
void expect_error(const CurlResult& r, int status, const std::string& code, const std::string& msg);

}  // namespace korvo::test
