#include "app/program.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "store/backup.hpp"
#include "app/cli.hpp"
#include "app/housekeeping.hpp"
#include "app/startup.hpp"
#include "base/log/log.hpp"
#include "base/os_error.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "net/runtime.hpp"
#include "state/app_state.hpp"

namespace korvo {

namespace {

constexpr std::string_view kEntryTarget = "korvo_server";

void out_line(const std::string& s) {
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
void err_text(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}
void err_line(const std::string& s) { err_text(s + "\n"); }

bool metadata_readable(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

// Ctrl-C and the service stop signal are only caught while the run loop waits; at any other
// moment they end the process at once.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

enum class Wake { Interrupt, Restart };

Wake wait_for_stop(RestartSignal& restart) {
  if (g_signal_pipe[0] < 0) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  }
  char drain[64];
  while (::read(g_signal_pipe[0], drain, sizeof drain) > 0) {
  }
  restart.subscribe();
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  Wake wake = Wake::Interrupt;
  for (;;) {
    pollfd fds[2] = {{g_signal_pipe[0], POLLIN, 0}, {restart.wait_fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      wake = Wake::Interrupt;
      break;
    }
    if (fds[1].revents & POLLIN) {
      wake = Wake::Restart;
      break;
    }
  }

  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  return wake;
}

int cmd_init(const std::filesystem::path& data_dir) {
  auto cfg_path = data_dir / "server.toml";
  if (metadata_readable(cfg_path)) {
    err_line(display_path(cfg_path) + " existiert bereits");
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(data_dir.empty() ? std::filesystem::path(".") : data_dir, ec);
  if (ec) {
    err_line("Fehler: " + io_error_text(ec));
    return 1;
  }
  if (auto e = config::save(config::Config{}, cfg_path)) {
    err_line("Fehler: " + e->display());
    return 1;
  }
  out_line("Konfiguration geschrieben: " + display_path(cfg_path));
  return 0;
}

int cmd_backup(const std::filesystem::path& data_dir) {
  auto r = maintenance::run_backup_command(data_dir);
  if (!r) {
    err_line("Sicherung fehlgeschlagen: " + r.error());
    return 1;
  }
  out_line("Sicherung erstellt: " + display_path(*r));
  return 0;
}

int cmd_restore(const std::filesystem::path& file, const std::filesystem::path& data_dir) {
  if (auto refusal = maintenance::prepare_restore(file, data_dir)) {
    err_line("Wiederherstellung nicht möglich: " + *refusal);
    return 1;
  }
  out_line("Wiederherstellung vorbereitet. Sie wird beim nächsten Serverstart angewendet.");
  return 0;
}

int run_loop(Runtime& rt, const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir.empty() ? std::filesystem::path(".") : data_dir, ec);
  if (ec) {
    err_line("Datenverzeichnis " + display_path(data_dir) + " kann nicht angelegt werden: " + io_error_text(ec));
    return 1;
  }
  auto cfg_path = data_dir / "server.toml";
  std::unique_ptr<log::LogFileGuard> log_guard;
  bool logging_set_up = false;
  for (;;) {
    auto loaded = config::load(cfg_path);
    if (auto* e = std::get_if<config::ConfigError>(&loaded)) {
      err_line(display_path(cfg_path) + " \xE2\x80\x93 " + e->display());
      return 2;
    }
    auto cfg = std::get<config::Config>(std::move(loaded));
    if (!metadata_readable(cfg_path)) {
      (void)config::save(cfg, cfg_path);
    }
    if (!logging_set_up) {
      log_guard = log::init_logging(data_dir / "logs", cfg.log.level, cfg.log.max_files);
      logging_set_up = true;
    }
    auto started = start_server(rt, std::move(cfg), data_dir);
    if (!started) {
      std::string text = started.error().display();
      log::error(kEntryTarget, text);
      err_line("Start fehlgeschlagen: " + text);
      return 1;
    }
    RunningServer running = std::move(*started);
    Wake wake = wait_for_stop(running.state->restart_signal);
    if (wake == Wake::Interrupt) {
      shutdown_server(std::move(running));
      return 0;
    }
    log::info(kEntryTarget, "Neustart angefordert");
    shutdown_server(std::move(running));
  }
}

}  // namespace

int program_main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  maintenance::tune_allocator();  // before the first thread starts

  auto workers = Runtime::worker_count_from_env();
  if (!workers) {
    err_line(workers.error());
    return 101;
  }
  std::unique_ptr<Runtime> rt;
  try {
    rt = std::make_unique<Runtime>(*workers);
  } catch (const std::exception& e) {
    err_line(std::string("Failed building the Runtime: ") + e.what());
    return 101;
  }

  auto data_default = cli::default_data_dir(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      [](const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
      });

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a(argv[i]);
    if (!is_valid_utf8(a)) {
      err_line("fatal: argument is not valid Unicode: \"" + utf8_lossy(a) + "\"");
      return 101;
    }
    args.push_back(std::move(a));
  }
  auto parsed = cli::parse_args(args, data_default);
  if (!parsed) {
    err_text(parsed.error() + "\n\n" + cli::usage_text());
    return 2;
  }
  const auto& a = *parsed;
  switch (a.command) {
    case cli::Command::Help:
      err_text(cli::usage_text());
      return 0;
    case cli::Command::Version:
      out_line(std::string(cli::kVersion));
      return 0;
    case cli::Command::Init:
      return cmd_init(a.data_dir);
    case cli::Command::Backup:
      return cmd_backup(a.data_dir);
    case cli::Command::Restore:
      return cmd_restore(*a.restore_file, a.data_dir);
    case cli::Command::Run:
      return run_loop(*rt, a.data_dir);
  }
  return 0;
}

}  // namespace korvo
