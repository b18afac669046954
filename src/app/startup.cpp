#include "app/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "store/backup.hpp"
#include "app/housekeeping.hpp"
#include "app/operations.hpp"
#include "app/router.hpp"
#include "base/log/log.hpp"
#include "base/os_error.hpp"
#include "base/owner_file.hpp"
#include "base/paths.hpp"
#include "db/db.hpp"
#include "model/ice.hpp"
#include "net/http/server.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "net/turn/media_relay.hpp"
#include "net/ws/gateway.hpp"
#include "state/app_state.hpp"
#include "store/seed.hpp"
#include "tls/tls.hpp"

namespace asio = boost::asio;

namespace korvo {

namespace {

constexpr std::string_view kTarget = "quill_server";

std::string join_messages(const std::vector<std::string>& msgs) {
  std::string out;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) out += "; ";
    out += msgs[i];
  }
  return out;
}

// What the "ice" description may announce, fixed when the relay has started.
struct StartedRelayStatus final : ice::RelayStatus {
  bool tcp = false;
  bool turn = true;
  bool turn_tcp_running() const override { return tcp; }
  bool turn_announced() const override { return turn; }
};

// Starts the media service on the media port. A failure is logged and the server runs on
// without it; `status` then says what the "ice" description may still announce.
std::shared_ptr<turn::MediaRelay> start_media(Runtime& rt, const config::Config& cfg, const asio::ip::address& bind,
                                              const std::string& turn_secret,
                                              std::shared_ptr<const ice::RelayStatus>& status) {
  auto started = turn::MediaRelay::start(rt.io().get_executor(),
                                         turn::MediaSettings::from_config(cfg.media, bind, turn_secret));
  if (!started) {
    log::error(kTarget, "STUN/TURN konnte nicht gestartet werden; Sprachverbindungen über NAT sind eingeschränkt",
               {{"error", started.error().text}, {"port", cfg.media.udp_port}});
    if (started.error().kind == turn::MediaError::Kind::NoRelayAddress) {
      // A relay without an address to announce would send clients nowhere.
      auto s = std::make_shared<StartedRelayStatus>();
      s->turn = false;
      status = std::move(s);
    }
    return nullptr;
  }
  std::shared_ptr<turn::MediaRelay> relay(std::move(*started));
  if (!relay) return nullptr;
  auto s = std::make_shared<StartedRelayStatus>();
  s->tcp = relay->mode() == turn::MediaRelay::Mode::Turn && relay->tcp_available();
  status = std::move(s);
  return relay;
}

StartupError err(StartupError::Kind kind, std::string text) { return StartupError{kind, std::move(text), {}, 0}; }

// Makes a folder the owner's only, and the files directly in it too: attachments of
// direct messages and hidden channels are as private as the database. Files written by an
// earlier version with wider modes are narrowed here once.
std::error_code restrict_folder_to_owner(const std::filesystem::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) return {errno, std::system_category()};
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) ::chmod(it->path().c_str(), st.st_mode & 0700);
  }
  return {};
}

void write_setup_code_file(const std::filesystem::path& data_dir, const std::optional<std::string>& code) {
  auto path = data_dir / "setup-code.txt";
  if (code) {
    (void)write_owner_file(path, *code + "\n");
    std::string shown = "Noch kein Serverinhaber vorhanden. Einrichtungscode: " + *code + " (auch in " +
                        display_path(path) + ")";
    // The code itself belongs on the operator's console and in the file only.
    std::string masked = "Noch kein Serverinhaber vorhanden. Einrichtungscode: " + std::string(code->size(), '*') +
                         " (auch in " + display_path(path) + ")";
    log::emit_split(log::Level::Warn, kTarget, shown, masked);
  } else {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

}  // namespace

std::string StartupError::display() const {
  switch (kind) {
    case Kind::DataDir: return "Datenverzeichnis nicht nutzbar: " + text;
    case Kind::Database: return "Datenbank konnte nicht geöffnet werden: " + text;
    case Kind::Tls: return "TLS-Zertifikat konnte nicht geladen werden: " + text;
    case Kind::Bind:
      return "Port " + std::to_string(port) + " auf " + bind + " konnte nicht geöffnet werden: " + text +
             " (wird er bereits verwendet?)";
    case Kind::Config: return "Ungültige Konfiguration: " + text;
  }
  return text;
}

std::expected<RunningServer, StartupError> start_server(Runtime& rt, config::Config cfg,
                                                        const std::filesystem::path& data_dir) {
  using K = StartupError::Kind;
  // OpenSSL 3 initialises its default provider by itself; nothing to install.

  if (auto msgs = config::validate(cfg); !msgs.empty()) return std::unexpected(err(K::Config, join_messages(msgs)));

  // Every connection holds a descriptor. Below this, the configured connections, their
  // HTTP requests and the server's own files cannot all be open at once.
  const std::uint64_t wanted_files = 2 * cfg.limits.max_connections + 256;
  if (auto files = raise_open_file_limit(); files && *files < wanted_files) {
    log::warn("quill_server", "Limit für offene Dateien ist niedrig",
              {{"limit", *files}, {"recommended", wanted_files}});
  }

  for (const char* sub : {"uploads", "uploads/avatars"}) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir / sub, ec);
    if (ec) return std::unexpected(err(K::DataDir, io_error_text(ec)));
    if (auto restricted = restrict_folder_to_owner(data_dir / sub); restricted) {
      return std::unexpected(err(K::DataDir, io_error_text(restricted)));
    }
  }
  // Backups hold every secret of the database: the folder is the owner's only.
  if (auto b = maintenance::ensure_backups_dir(data_dir); !b) {
    return std::unexpected(err(K::DataDir, io_error_text(b.error())));
  }

  maintenance::remove_staging_leftovers(data_dir);
  if (auto r = maintenance::apply_pending_restore(data_dir); !r) {
    return std::unexpected(err(K::Database, io_error_text(r.error())));
  }

  auto conn = db::open_database(data_dir);
  if (!conn) return std::unexpected(err(K::Database, conn.error().text()));
  if (auto m = db::migrate_schema(*conn); !m) return std::unexpected(err(K::Database, m.error()));
  auto database = db::Db::create(std::move(*conn));

  auto seeded = db::seed_defaults(*database);
  if (!seeded) {
    database->close();
    return std::unexpected(err(K::Database, seeded.error().msg));
  }

  write_setup_code_file(data_dir, seeded->setup_code);

  std::optional<tls::TlsMaterial> material;
  if (cfg.tls.enabled) {
    auto m = tls::load_or_generate_certificate(cfg.tls, data_dir, cfg.public_host);
    if (!m) {
      database->close();
      return std::unexpected(err(K::Tls, m.error()));
    }
    material = std::move(*m);
  } else {
    log::warn(kTarget, "TLS ist deaktiviert – nur hinter einem TLS-Reverse-Proxy oder zum Testen verwenden");
  }

  boost::system::error_code addr_ec;
  auto bind_addr = asio::ip::make_address(cfg.bind, addr_ec);
  if (addr_ec) {
    database->close();
    return std::unexpected(err(K::Config, "bind"));
  }

  auto bound_fd = bind_listener(bind_addr, cfg.port);
  if (!bound_fd) {
    database->close();
    StartupError e = err(K::Bind, io_error_text(bound_fd.error()));
    e.bind = cfg.bind;
    e.port = cfg.port;
    return std::unexpected(std::move(e));
  }

  UniqueFd fd(*bound_fd);
  std::shared_ptr<const ice::RelayStatus> relay_status;
  auto media = start_media(rt, cfg, bind_addr, seeded->turn_secret, relay_status);
  // Every early return below must free the media port again before the next start.
  auto stop_media_now = [&] {
    if (media) asio::co_spawn(rt.io(), media->stop(), asio::use_future).get();
  };

  auto state = std::make_shared<AppState>(std::move(cfg), data_dir, database, std::move(seeded->settings),
                                          std::move(seeded->snapshot), std::move(seeded->turn_secret),
                                          material ? std::optional<std::string>(material->fingerprint) : std::nullopt,
                                          rt.blocking());
  state->relay_status = std::move(relay_status);
  auto router = http::build_router(state, ws::make_gateway_endpoint(state, build_operation_table()));

  std::shared_ptr<asio::ssl::context> tls_ctx;
  if (material) {
    // Parsing the key and chain is blocking work.
    std::packaged_task<std::expected<std::shared_ptr<asio::ssl::context>, std::string>()> task(
        // The one port serves HTTP/2 to TLS clients that offer "h2".
        [&] { return tls::make_server_context(*material, /*allow_h2=*/true); });
    auto fut = task.get_future();
    asio::post(rt.blocking(), [&task] { task(); });
    auto ctx = fut.get();
    if (!ctx) {
      stop_media_now();
      database->close();
      return std::unexpected(err(K::Tls, ctx.error()));
    }
    tls_ctx = std::move(*ctx);
  }

  asio::ip::tcp::acceptor acceptor(asio::make_strand(rt.io()));
  asio::ip::tcp::endpoint bound;
  {
    boost::system::error_code ec;
    auto protocol = bind_addr.is_v6() || bind_addr.to_string() == "0.0.0.0" ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    // The dual-stack fallback may have produced an IPv4 socket for 0.0.0.0.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      protocol = ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    }
    acceptor.assign(protocol, fd.release(), ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (!ec) bound = acceptor.local_endpoint(ec);
    if (ec) {
      stop_media_now();
      database->close();
      return std::unexpected(err(K::DataDir, io_error_text(std::error_code(ec.value(), std::system_category()))));
    }
  }

  auto server = std::make_shared<http::HttpServer>(rt.io(), std::move(acceptor), tls_ctx, router);
  auto serving = asio::co_spawn(server->acceptor_executor(), server->serve(), asio::use_future);

  auto housekeeping = maintenance::Housekeeping::spawn(rt.io(), state);

  const bool tls_on = state->tls_fingerprint.has_value();
  log::info(kTarget, "Korvo-Server " KORVO_VERSION " gestartet",
            {{"addr", endpoint_text(bound)}, {"tls", tls_on}, {"fingerprint", tls_on ? *state->tls_fingerprint : "-"}});
  if (is_bind_exposed(state->config.bind)) {
    log::warn(kTarget, "Server ist im Netzwerk erreichbar (" + state->config.bind +
                           "). Registrierung: " + std::string(registration_mode_display(state->settings().registration_mode)));
  }

  return RunningServer{std::move(state), std::move(server), std::move(serving), std::move(housekeeping),
                       std::move(media), rt.io().get_executor()};
}

void shutdown_server(RunningServer running) {
  log::info(kTarget, "shutting down");
  running.state->hub.request_close_all(1012, "Server wird neu gestartet");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));

  running.server->begin_shutdown();
  if (running.serving.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    // Whatever is still open after the limit is cut off, so nothing outlives this state.
    do {
      running.server->force_close_all();
    } while (running.serving.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  }
  try {
    running.serving.get();
  } catch (...) {
    // A serving error changes nothing about the stop.
  }

  if (running.housekeeping) running.housekeeping->abort();

  if (running.media) {
    // Waits until the media port, every TURN-over-TCP connection and every relay port are
    // closed, so the next start can bind them again.
    asio::co_spawn(running.media_executor, running.media->stop(), asio::use_future).get();
    running.media.reset();
  }

  running.state->db->close();
  log::info(kTarget, "server stopped");
}

}  // namespace korvo
