#pragma once
// Runs the real server binary as a child process and watches its output.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvo::test {

class Process {
 public:
  // env entries replace or add to the inherited environment; a nullopt value removes the variable.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {},
          const std::filesystem::path& cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until stdout (or stderr) contains the text, or the process ends, or the timeout passes.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void signal(int sig);
  // Waits for the exit; returns the exit code (128+signal when killed), or nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(int timeout_ms);
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// Starts argv[0], looked up on PATH, with its standard output on `out_fd` and its standard
// error on `err_fd` (-1: /dev/null); answers its pid, or -1 when it could not be started.
// posix_spawnp runs nothing of ours in the child between fork and exec: a test that forks
// while its server's threads run would otherwise let the child wait for ever on a lock (the
// allocator's, for one) that another thread held at the fork.
int spawn_with_output(const std::vector<std::string>& argv, int out_fd, int err_fd);

struct RunResult {
  int code;
  std::string out;
  std::string err;
};
// Runs the server binary to its end with the arguments.
RunResult run_server(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env = {},
                     const std::filesystem::path& cwd = {});

// A port that was free a moment ago on 127.0.0.1 for TCP and UDP, chosen below the range the
// kernel picks ephemeral ports from, so no outgoing connection can take it meanwhile.
unsigned short free_tcp_port();

// A server process started by start_server_process and the port it serves on.
struct ServerProcess {
  std::unique_ptr<Process> process;
  unsigned short port = 0;
};

// Writes the data folder's server.toml as config(port) for a port pick_port gives and starts
// the server binary on the folder (NO_COLOR set) until it reports its start. Another test may
// take the port between the pick and the child's bind (the configuration has no port 0 that
// would let the child pick one itself); the child then fails its start with "address in use",
// and the start is tried again on another port, a few times, as in-process servers are
// (start_server_on_free_port). On any other outcome the process is returned as it is, so
// that the caller's check of the start shows its output.
ServerProcess start_server_process(const std::filesystem::path& data_dir,
                                   const std::function<std::string(unsigned short port)>& config,
                                   const std::function<unsigned short()>& pick_port = free_tcp_port);

}  // namespace korvo::test
