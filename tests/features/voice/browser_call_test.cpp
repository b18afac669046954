// A real browser calls through our TURN relay: headless Chromium holds two peer connections
// restricted to relay candidates, their offer and answer travel as "rtc.signal" between two
// members seated in the same voice channel, and each side takes its TURN server and
// credentials from the "ice" of its own ready reply. The call counts when a text sent on the
// data channel arrives on the other side.
//
// Chromium is driven through its DevTools protocol over a WebSocket. It is required: CI
// installs it (scripts/install-deps.sh), so a missing browser fails the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "features/voice/voice_fixture.hpp"
#include "net/turn/media_relay.hpp"
#include "net/turn/turn_test_support.hpp"
#include "support/temp_dir.hpp"

namespace korvo::voice::test {
namespace {

namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// The page side of the call. Both peer connections live in one page; every function the test
// awaits settles within its own bound, so a stuck call ends as an error that names the step.
constexpr const char* kCallScript = R"JS(
window.korvoCall = (() => {
  const pcs = {};
  let channel = null;
  let deliver = null;
  const received = new Promise((resolve) => { deliver = resolve; });
  const within = (ms, what, promise) => Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms)),
  ]);
  // Without trickling, the description handed over carries every candidate.
  const gathered = (pc) => within(10000, 'ICE gathering did not complete', new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') resolve();
    });
  }));
  return {
    create(name, config) {
      const pc = new RTCPeerConnection(config);
      pcs[name] = pc;
      pc.addEventListener('datachannel', (e) => {
        e.channel.addEventListener('message', (m) => deliver(m.data));
      });
      return name;
    },
    async offer(name) {
      const pc = pcs[name];
      channel = pc.createDataChannel('korvo');
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      return pc.localDescription.toJSON();
    },
    async answer(name, offer) {
      const pc = pcs[name];
      await pc.setRemoteDescription(offer);
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered(pc);
      return pc.localDescription.toJSON();
    },
    async accept(name, answer) {
      await pcs[name].setRemoteDescription(answer);
      return true;
    },
    async send(text) {
      if (channel.readyState !== 'open') {
        await within(15000, 'data channel did not open, ICE state ' + Object.values(pcs).map((p) => p.iceConnectionState),
          new Promise((resolve) => channel.addEventListener('open', resolve)));
      }
      channel.send(text);
      return await within(10000, 'message did not arrive', received);
    },
    // The pair the connection settled on: local and remote candidate types, and the
    // transport between the local side and its TURN server.
    async route(name) {
      const stats = await pcs[name].getStats();
      let pair = null;
      stats.forEach((s) => {
        if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
      });
      if (!pair) return null;
      const local = stats.get(pair.localCandidateId);
      return [local.candidateType, stats.get(pair.remoteCandidateId).candidateType, local.relayProtocol];
    },
  };
})();
true
)JS";

// The chromium executable on PATH, or empty.
std::string find_chromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Headless Chromium in a process group of its own, with a fresh profile and its whole
// configuration under a temporary folder; the group is ended and the folder removed when
// dropped. Background services are switched off, so it talks to nothing but loopback.
class BrowserProcess {
 public:
  explicit BrowserProcess(const std::string& exe) {
    const std::string profile = (dir_ / "profile").string();
    const std::string log = (dir_ / "chromium.log").string();
    std::vector<std::string> args = {
        exe,
        "--headless=new",
        "--remote-debugging-port=0",
        "--user-data-dir=" + profile,
        "--no-sandbox",  // the tests may run as root
        "--allow-loopback-in-peer-connection",
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-gpu",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-domain-reliability",
        "--disable-breakpad",
        "about:blank",
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_CONFIG_HOME=") && !kv.starts_with("XDG_CACHE_HOME=")) {
        env.emplace_back(kv);
      }
    }
    env.push_back("HOME=" + dir_.path().string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);  // also from here, so the group exists before any kill
  }

  ~BrowserProcess() {
    if (pid_ <= 0) return;
    if (!exited_) {
      // The browser ends its own helpers and reaps them when it shuts down on SIGTERM.
      ::kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!reap() && std::chrono::steady_clock::now() < deadline) ::usleep(20'000);
      if (!exited_) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    ::kill(-pid_, SIGKILL);  // helpers the browser left behind, if any
  }
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // The DevTools port and the browser's WebSocket path, once Chromium has written them; none
  // when it ends or does not get there within the timeout.
  std::optional<std::pair<unsigned short, std::string>> devtools(std::chrono::milliseconds timeout = 20s) {
    const auto file = dir_ / "profile" / "DevToolsActivePort";
    // Chromium announces the port only through this file; it is written once, port first.
    const bool ready = korvo::test::wait_until(
        [&] {
          if (reap()) return true;
          std::ifstream in(file);
          std::string port, path;
          return std::getline(in, port) && std::getline(in, path) && !path.empty();
        },
        timeout);
    if (!ready || exited_) return std::nullopt;
    std::ifstream in(file);
    std::string port, path;
    std::getline(in, port);
    std::getline(in, path);
    return std::make_pair(static_cast<unsigned short>(std::stoi(port)), path);
  }

  std::string log() const {
    std::ifstream in(dir_ / "chromium.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Whether the main process has ended (and is reaped).
  bool reap() {
    if (exited_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  korvo::test::TempDir dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A DevTools client: commands over the browser's WebSocket, each answered within a bound.
// Pages are reached through flat sessions, so one socket serves the browser and its page.
class DevToolsClient {
 public:
  DevToolsClient(unsigned short port, const std::string& path) : ws_(io_) {
    tcp::resolver resolver(io_);
    boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake("127.0.0.1:" + std::to_string(port), path);
  }

  // Runs a command; throws with the browser's error, or when no answer comes in time.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      const std::string& session = {}, std::chrono::milliseconds timeout = 30s) {
    const std::uint64_t id = ++next_id_;
    nlohmann::json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    ws_.write(boost::asio::buffer(msg.dump()));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::system::error_code ec;
      bool done = false;
      ws_.async_read(buf, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      io_.restart();
      io_.run_until(deadline);
      if (!done) {
        // The read is cancelled by closing the socket; the client is of no use afterwards.
        ws_.next_layer().close();
        io_.restart();
        io_.run();
        throw std::runtime_error("DevTools: no answer to " + method);
      }
      if (ec) throw std::runtime_error("DevTools: " + ec.message());
      nlohmann::json reply = nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()));
      if (!reply.contains("id") || reply["id"] != id) continue;  // an event, or another session's
      if (reply.contains("error")) throw std::runtime_error("DevTools " + method + ": " + reply["error"].dump());
      return reply["result"];
    }
  }

  // Evaluates the expression in the page, awaiting a promise; its value as JSON.
  nlohmann::json evaluate(const std::string& session, const std::string& expression) {
    const nlohmann::json r = call(
        "Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, session);
    if (r.contains("exceptionDetails")) {
      const auto& d = r["exceptionDetails"];
      throw std::runtime_error("page: " + (d.contains("exception") ? d["exception"].value("description", d.dump())
                                                                     : d.dump()));
    }
    return r["result"].value("value", nlohmann::json());
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::uint64_t next_id_ = 0;
};

// The relay the server's `ice` points at. A server whose start-up runs the relay itself has
// it already; otherwise it is started here on the configured port with the server's secret,
// so the credentials handed out are the ones it accepts.
class RelayForServer {
 public:
  RelayForServer(AppState& state) {
    if (state.relay_status) return;
    auto settings =
        turn::MediaSettings::from_config(state.config.media, boost::asio::ip::make_address(state.config.bind),
                                         state.turn_secret);
    auto started = turn::MediaRelay::start(io_.executor(), settings);
    if (!started) {
      error_ = started.error().text;
      return;
    }
    relay_ = std::move(*started);
  }
  ~RelayForServer() {
    if (relay_) io_.stop_relay(*relay_);
  }
  // Empty when the relay runs.
  const std::string& error() const { return error_; }

 private:
  turn::test::IoRunner io_;
  std::unique_ptr<turn::MediaRelay> relay_;
  std::string error_;
};

// The RTCPeerConnection configuration a client builds from the "ice" of its ready reply:
// the TURN server at the announced public address, else at the host the client reached the
// server under, with the time-limited credentials; relay candidates only.
// `transport` picks one of the TURN transports the "ice" offers ("udp", or "tcp" when `tcp`).
json peer_config(const json& ice, const std::string& server_host, const std::string& transport) {
  const json& turn = ice.at("turn");
  const std::string host = turn["public"].is_string() ? turn["public"].get<std::string>() : server_host;
  const std::string base = "turn:" + host + ":" + std::to_string(turn.at("port").get<int>());
  json urls = json::array({base + "?transport=" + transport});
  json servers = json::array({{{"urls", urls}, {"username", turn.at("username")}, {"credential", turn.at("credential")}}});
  for (const json& s : ice.at("servers")) servers.push_back(s);
  return {{"iceServers", servers}, {"iceTransportPolicy", "relay"}};
}

struct CallCase {
  const char* name;
  const char* alice_transport;  // between Alice's peer connection and the relay
  const char* bob_transport;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class BrowserCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(BrowserCall, DataChannelThroughOurTurnRelay) {
  const CallCase& param = GetParam();
  const std::string chromium = find_chromium();
  ASSERT_FALSE(chromium.empty()) << "chromium is not installed (scripts/install-deps.sh installs it)";

  const std::uint16_t media_port = turn::test::free_udp_tcp_port();
  ASSERT_NE(media_port, 0);
  const turn::MediaSettings ports = turn::test::turn_settings();
  VoiceServer server([&](config::Config& c) {
    c.media.stun_enabled = true;
    c.media.turn_enabled = true;
    c.media.udp_port = media_port;
    c.media.relay_ip = "127.0.0.1";
    c.media.relay_port_min = ports.relay_port_min;
    c.media.relay_port_max = ports.relay_port_max;
  });
  RelayForServer relay(server.state());
  ASSERT_EQ(relay.error(), "");

  const std::int64_t alice_id = server.add_user("alice", "Mitglied");
  const std::int64_t bob_id = server.add_user("bob", "Mitglied");
  auto alice = server.connect(alice_id);
  auto bob = server.connect(bob_id);
  for (Client* c : {alice.get(), bob.get()}) {
    ASSERT_EQ(outcome(c->call("voice.join", {{"channel_id", server.voice_channel()}})), std::make_pair(std::string("ok"), std::string()));
  }
  const json& alice_ice = alice->ready().at("ice");
  ASSERT_TRUE(alice_ice.at("turn").is_object()) << alice_ice.dump();
  ASSERT_TRUE(bob->ready().at("ice").at("turn").is_object());
  EXPECT_EQ(alice_ice["turn"]["port"], media_port);
  if (std::string(param.bob_transport) == "tcp") ASSERT_EQ(bob->ready()["ice"]["turn"]["tcp"], true);

  BrowserProcess browser(chromium);
  const auto endpoint = browser.devtools();
  ASSERT_TRUE(endpoint) << "Chromium did not open DevTools:\n" << browser.log();

  try {
    DevToolsClient dev(endpoint->first, endpoint->second);
    const std::string target = dev.call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
    const std::string page = dev.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
    ASSERT_EQ(dev.evaluate(page, kCallScript), true);
    dev.evaluate(page, "korvoCall.create('alice', " + peer_config(alice_ice, "127.0.0.1", param.alice_transport).dump() + ")");
    dev.evaluate(page, "korvoCall.create('bob', " + peer_config(bob->ready()["ice"], "127.0.0.1", param.bob_transport).dump() + ")");

    // Alice's offer reaches Bob through the gateway, unchanged, with her as the sender.
    const json offer = dev.evaluate(page, "korvoCall.offer('alice')");
    const std::string offer_sdp = offer.at("sdp");
    EXPECT_NE(offer_sdp.find("typ relay"), std::string::npos) << offer_sdp;
    EXPECT_EQ(offer_sdp.find("typ host"), std::string::npos) << offer_sdp;
    ASSERT_EQ(outcome(alice->call("rtc.signal", {{"to", bob_id}, {"data", offer}})).first, "ok");
    const json to_bob = bob->event("rtc.signal");
    EXPECT_EQ(to_bob["d"]["from"], alice_id);
    ASSERT_EQ(to_bob["d"]["data"], offer);

    // Bob's answer goes back the same way.
    const json answer = dev.evaluate(page, "korvoCall.answer('bob', " + to_bob["d"]["data"].dump() + ")");
    EXPECT_NE(answer.at("sdp").get<std::string>().find("typ relay"), std::string::npos) << answer.dump();
    ASSERT_EQ(outcome(bob->call("rtc.signal", {{"to", alice_id}, {"data", answer}})).first, "ok");
    const json to_alice = alice->event("rtc.signal");
    EXPECT_EQ(to_alice["d"]["from"], bob_id);
    ASSERT_EQ(dev.evaluate(page, "korvoCall.accept('alice', " + to_alice["d"]["data"].dump() + ")"), true);

    const std::string text = "Hallo über das Relais";
    EXPECT_EQ(dev.evaluate(page, "korvoCall.send(" + json(text).dump() + ")"), text);
    EXPECT_EQ(dev.evaluate(page, "korvoCall.route('alice')"), json::array({"relay", "relay", param.alice_transport}));
    EXPECT_EQ(dev.evaluate(page, "korvoCall.route('bob')"), json::array({"relay", "relay", param.bob_transport}));
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\nChromium log:\n" << browser.log();
  }
}

INSTANTIATE_TEST_SUITE_P(Relay, BrowserCall,
                         ::testing::Values(CallCase{"BothOverUdp", "udp", "udp"},
                                           CallCase{"OneOverTcp", "udp", "tcp"}),
                         [](const ::testing::TestParamInfo<CallCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace korvo::voice::test
