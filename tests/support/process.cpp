#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace korvo::test {

int spawn_with_output(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  ::posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (err_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

Process::Process(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                 const std::filesystem::path& cwd) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{KORVO_SERVER_BIN};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::pump(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, timeout_ms);
  if (n <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents & (POLLIN | POLLHUP)) {
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(r));
      if (r == 0) {
        ::close(fds[i].fd);
        (i == 0 ? out_fd_ : err_fd_) = -1;
      }
    }
  }
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    pump(50);
  }
  return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
}

namespace {

// Whether the process has a handler of its own for the signal (SigCgt in /proc/PID/status).
bool catches_signal(pid_t pid, int sig) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return false;
  char line[256];
  bool caught = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "SigCgt:", 7) != 0) continue;
    const unsigned long long mask = std::strtoull(line + 7, nullptr, 16);
    caught = (mask >> (sig - 1)) & 1ULL;
    break;
  }
  std::fclose(f);
  return caught;
}

}  // namespace

void Process::signal(int sig) {
  if (status_) return;
  // The server catches Ctrl-C and the stop signal only while its run loop waits; before that
  // they end it at once. A stop request therefore waits until the handler is in place.
  if (sig == SIGINT || sig == SIGTERM) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!catches_signal(pid_, sig) && std::chrono::steady_clock::now() < deadline) pump(2);
  }
  ::kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (out_fd_ >= 0 || err_fd_ >= 0) pump(20);
    else ::usleep(10000);
  }
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(100);
  return status_;
}

RunResult run_server(const std::vector<std::string>& args,
                     const std::map<std::string, std::optional<std::string>>& env, const std::filesystem::path& cwd) {
  Process p(args, env, cwd);
  auto code = p.wait(std::chrono::seconds(60));
  return RunResult{code.value_or(-1), p.out(), p.err()};
}

namespace {

// Whether a socket of the type can bind the loopback port right now.
bool can_bind(int type, unsigned short port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel hands out to outgoing connections and port-0 binds.
unsigned short ephemeral_floor() {
  unsigned lo = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned a = 0, b = 0;
    if (std::fscanf(f, "%u %u", &a, &b) == 2 && a > 1024) lo = a;
    std::fclose(f);
  }
  return static_cast<unsigned short>(std::min(lo, 65535u));
}

}  // namespace

unsigned short free_tcp_port() {
  // A port the kernel may give to any other socket (a client connection of a test running
  // beside this one) can be taken between this check and the server's bind. Ports below the
  // ephemeral range are never handed out that way, so only another test picking the same
  // random port could collide, and the bind checks make that rare.
  static thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const unsigned short floor = ephemeral_floor();
  const unsigned short lowest = floor > 12000 ? static_cast<unsigned short>(floor - 12000) : 1025;
  std::uniform_int_distribution<unsigned> pick(lowest, floor - 1u);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<unsigned short>(pick(rng));
    if (can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port)) return port;
  }
  // Everything below the range is taken: fall back to one the kernel picks.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

ServerProcess start_server_process(const std::filesystem::path& data_dir,
                                   const std::function<std::string(unsigned short port)>& config,
                                   const std::function<unsigned short()>& pick_port) {
  constexpr int kAttempts = 5;
  const std::string in_use = "(os error " + std::to_string(EADDRINUSE) + ")";
  std::filesystem::create_directories(data_dir);
  for (int attempt = 1;; ++attempt) {
    ServerProcess s;
    s.port = pick_port();
    std::ofstream(data_dir / "server.toml", std::ios::binary | std::ios::trunc) << config(s.port);
    s.process = std::make_unique<Process>(std::vector<std::string>{"--data", data_dir.string()},
                                          std::map<std::string, std::optional<std::string>>{{"NO_COLOR", "1"}});
    if (s.process->wait_for_output("gestartet") || attempt == kAttempts) return s;
    const std::string& err = s.process->err();
    if (err.find("Start fehlgeschlagen: Port " + std::to_string(s.port)) == std::string::npos ||
        err.find(in_use) == std::string::npos)
      return s;
    s.process->wait();
  }
}

}  // namespace korvo::test
