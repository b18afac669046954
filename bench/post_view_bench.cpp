// How long a posted message takes to reach the members viewing the channel, while one member
// posts on a fixed schedule. A load client only: it runs against any server that speaks the
// gateway's frames (ours, or the reference server of bench/compare.sh), so both are measured
// by the same code.
//
//   post_view_bench --port P [--host H] [--plain] (--tokens FILE | --token T)
//                   [--viewers V] [--interval-ms MS] [--count N] [--warmup K] [--settle S]
//                   [--trigger JSON] [--event NAME] [--seq-at POINTER] [--label L]
//
// The first connection posts; V more view (tokens are used in file order, cyclically). The
// poster sends the trigger every MS milliseconds on an open schedule (a late post does not
// push the next one back), with "@SEQ@" in the trigger replaced by the post's number, and
// without an id, so that no reply comes. Each viewer stamps the arrival of every event named
// NAME and finds the post's number at POINTER in it (a number, or a string holding one). The
// latency is the arrival minus the moment just before the post's write started; the first K
// posts are left out.
//
// Defaults fit the reference server: trigger {"op":"bcast","d":{"seq":"@SEQ@"}}, event "x",
// pointer /d/seq. For ours: --trigger '{"op":"message.send","d":{"channel_id":C,"content":"@SEQ@"}}'
// --event message.created --seq-at /d/message/content.
//
// Output: a readable block, then one line of key=value pairs (view_p50_ms, view_p90_ms, ...).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  bool tls = true;
  std::vector<std::string> tokens;
  int viewers = 1;
  double interval_ms = 10;
  int count = 1000;
  int warmup = 20;
  double settle_s = 1;
  std::string trigger = R"({"op":"bcast","d":{"seq":"@SEQ@"}})";
  std::string event = "x";
  std::string seq_at = "/d/seq";
  std::string label = "post_view";
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "post_view_bench: %s\n", what.c_str());
  std::exit(2);
}

// One gateway connection over TLS or plain TCP.
class Conn {
 public:
  using Plain = websocket::stream<beast::tcp_stream>;
  using Tls = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  Conn(asio::io_context& io, asio::ssl::context& ctx, bool tls) {
    if (tls) {
      tls_ = std::make_unique<Tls>(io, ctx);
    } else {
      plain_ = std::make_unique<Plain>(io);
    }
  }

  template <class F>
  decltype(auto) with(F&& f) {
    return tls_ ? f(*tls_) : f(*plain_);
  }

  // Connects, upgrades and signs in; throws on any failure.
  asio::awaitable<void> open(const Options& opt, const std::string& token) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    const auto eps = co_await resolver.async_resolve(opt.host, std::to_string(opt.port), asio::use_awaitable);
    if (tls_) {
      co_await beast::get_lowest_layer(*tls_).async_connect(eps, asio::use_awaitable);
      beast::get_lowest_layer(*tls_).socket().set_option(tcp::no_delay(true));
      co_await tls_->next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      co_await tls_->async_handshake(opt.host, "/api/v1/ws", asio::use_awaitable);
    } else {
      co_await beast::get_lowest_layer(*plain_).async_connect(eps, asio::use_awaitable);
      beast::get_lowest_layer(*plain_).socket().set_option(tcp::no_delay(true));
      co_await plain_->async_handshake(opt.host, "/api/v1/ws", asio::use_awaitable);
    }
    const std::string auth = json{{"id", 1}, {"op", "auth"}, {"d", {{"token", token}}}}.dump();
    co_await with([&](auto& ws) { return ws.async_write(asio::buffer(auth), asio::use_awaitable); });
    for (;;) {
      beast::flat_buffer buf;
      co_await with([&](auto& ws) { return ws.async_read(buf, asio::use_awaitable); });
      const json j = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      if (j.is_object() && j.contains("re") && j["re"] == 1) {
        if (j.value("ok", false) != true) throw std::runtime_error("sign-in refused: " + j.dump());
        co_return;
      }
    }
  }

  // Reads frames until the connection ends, handing each one's text to `on_text`.
  template <class F>
  asio::awaitable<void> read_all(F on_text) {
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await with(
          [&](auto& ws) { return ws.async_read(buf, asio::as_tuple(asio::use_awaitable)); });
      if (ec) co_return;
      on_text(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
      buf.consume(buf.size());
    }
  }

  // Queues a frame; frames are written one after another. `on_start` runs just before the
  // frame's write starts.
  void send(std::string text, std::function<void()> on_start) {
    queue_.push_back({std::move(text), std::move(on_start)});
    if (!writing_) write_next();
  }

  void close() {
    with([](auto& ws) {
      beast::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
      return 0;
    });
  }

 private:
  struct Out {
    std::string text;
    std::function<void()> on_start;
  };

  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    if (queue_.front().on_start) queue_.front().on_start();
    with([this](auto& ws) {
      ws.async_write(asio::buffer(queue_.front().text), [this](beast::error_code ec, std::size_t) {
        queue_.pop_front();
        if (ec) {
          writing_ = false;
          return;
        }
        write_next();
      });
      return 0;
    });
  }

  std::unique_ptr<Tls> tls_;
  std::unique_ptr<Plain> plain_;
  std::deque<Out> queue_;
  bool writing_ = false;
};

Options parse(int argc, char** argv) {
  Options o;
  std::string tokens_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--host") o.host = val();
    else if (a == "--port") o.port = static_cast<unsigned short>(std::stoi(val()));
    else if (a == "--plain") o.tls = false;
    else if (a == "--tokens") tokens_file = val();
    else if (a == "--token") o.tokens.push_back(val());
    else if (a == "--viewers") o.viewers = std::stoi(val());
    else if (a == "--interval-ms") o.interval_ms = std::stod(val());
    else if (a == "--count") o.count = std::stoi(val());
    else if (a == "--warmup") o.warmup = std::stoi(val());
    else if (a == "--settle") o.settle_s = std::stod(val());
    else if (a == "--trigger") o.trigger = val();
    else if (a == "--event") o.event = val();
    else if (a == "--seq-at") o.seq_at = val();
    else if (a == "--label") o.label = val();
    else if (a == "-h" || a == "--help") {
      std::printf("see the head of bench/post_view_bench.cpp\n");
      std::exit(0);
    } else {
      fail("unknown option " + a);
    }
  }
  if (!tokens_file.empty()) {
    std::ifstream in(tokens_file);
    if (!in) fail("cannot read " + tokens_file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) o.tokens.push_back(line);
    }
  }
  if (o.tokens.empty()) o.tokens.push_back("any");
  if (o.port == 0) fail("--port is required");
  if (o.viewers < 1 || o.count < 1 || o.interval_ms <= 0 || o.warmup < 0) fail("bad counts");
  if (o.trigger.find("@SEQ@") == std::string::npos) fail("--trigger must hold @SEQ@");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);

  const int n_conns = opt.viewers + 1;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < n_conns; ++i) conns.push_back(std::make_unique<Conn>(io, ctx, opt.tls));

  // sent[k]: when post k's write started (0: not yet); arrivals[v][k]: when viewer v had it.
  std::vector<std::int64_t> sent(static_cast<std::size_t>(opt.count), 0);
  std::vector<std::vector<std::int64_t>> arrivals(static_cast<std::size_t>(opt.viewers),
                                                  std::vector<std::int64_t>(static_cast<std::size_t>(opt.count), 0));
  std::uint64_t unmatched = 0;
  int opened = 0;
  bool failed = false;
  std::string failure;

  const std::string event_prefix = R"({"ev":")" + opt.event + R"(")";
  const json::json_pointer seq_at(opt.seq_at);
  auto on_viewer_text = [&](int v, std::string_view text) {
    if (!text.starts_with(event_prefix)) return;
    const std::int64_t at = now_ns();
    const json j = json::parse(text, nullptr, false);
    long long seq = -1;
    if (!j.is_discarded() && j.contains(seq_at)) {
      const json& s = j[seq_at];
      if (s.is_number_integer()) {
        seq = s.get<long long>();
      } else if (s.is_string()) {
        seq = std::strtoll(s.get<std::string>().c_str(), nullptr, 10);
      }
    }
    if (seq < 0 || seq >= opt.count) {
      ++unmatched;
      return;
    }
    auto& slot = arrivals[static_cast<std::size_t>(v)][static_cast<std::size_t>(seq)];
    if (slot == 0) slot = at;
  };

  for (int i = 0; i < n_conns; ++i) {
    Conn* c = conns[static_cast<std::size_t>(i)].get();
    const std::string token = opt.tokens[static_cast<std::size_t>(i) % opt.tokens.size()];
    asio::co_spawn(
        io,
        [&, c, i, token]() -> asio::awaitable<void> {
          co_await c->open(opt, token);
          ++opened;
          if (i == 0) {
            co_await c->read_all([](std::string_view) {});
          } else {
            co_await c->read_all([&, i](std::string_view t) { on_viewer_text(i - 1, t); });
          }
        },
        [&](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            if (!failed) failure = ex.what();
          }
          failed = true;
        });
  }

  // Sign-ins, then the settle time, then the posts on their schedule, then a wait for the last
  // arrivals (at most five seconds).
  const auto t_open = Clock::now();
  while (opened < n_conns && !failed && Clock::now() - t_open < 60s) io.run_for(50ms);
  if (opened < n_conns) fail("sign-in failed: " + (failure.empty() ? std::string("timeout") : failure));
  io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.settle_s)));

  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(opt.interval_ms));
  asio::steady_timer timer(io);
  const auto t0 = Clock::now() + 10ms;
  int next = 0;
  std::function<void()> schedule = [&] {
    if (next >= opt.count) return;
    timer.expires_at(t0 + interval * next);
    timer.async_wait([&](beast::error_code ec) {
      if (ec) return;
      const int k = next++;
      std::string text = opt.trigger;
      text.replace(text.find("@SEQ@"), 5, std::to_string(k));
      conns[0]->send(std::move(text), [&sent, k] { sent[static_cast<std::size_t>(k)] = now_ns(); });
      schedule();
    });
  };
  schedule();
  const auto all_arrived = [&] {
    for (const auto& a : arrivals) {
      if (a.back() == 0) return false;
    }
    return true;
  };
  while (next < opt.count && !failed) io.run_for(100ms);
  const auto t_end = Clock::now();
  while (!all_arrived() && !failed && Clock::now() - t_end < 5s) io.run_for(10ms);
  const double wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& c : conns) c->close();
  io.run_for(100ms);

  std::vector<double> lat_ms;
  std::uint64_t missing = 0;
  for (const auto& a : arrivals) {
    for (int k = opt.warmup; k < opt.count; ++k) {
      const auto ks = static_cast<std::size_t>(k);
      if (sent[ks] == 0 || a[ks] == 0) {
        ++missing;
        continue;
      }
      lat_ms.push_back(static_cast<double>(a[ks] - sent[ks]) / 1e6);
    }
  }
  const double p50 = percentile(lat_ms, .5), p90 = percentile(lat_ms, .9), p99 = percentile(lat_ms, .99);
  const double mx = lat_ms.empty() ? -1 : *std::max_element(lat_ms.begin(), lat_ms.end());
  std::printf("== %s: 1 poster every %.1f ms, %d viewer(s), %d posts (+%d warm-up), %.2f s\n", opt.label.c_str(),
              opt.interval_ms, opt.viewers, opt.count - opt.warmup, opt.warmup, wall_s);
  std::printf("  at the viewers  p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms   (%zu arrivals, %llu missing)\n",
              p50, p90, p99, mx, lat_ms.size(), static_cast<unsigned long long>(missing));
  if (unmatched) std::printf("  events without a post number: %llu\n", static_cast<unsigned long long>(unmatched));
  if (failed) std::printf("  a connection failed: %s\n", failure.c_str());
  std::printf("scenario=post_view label=%s viewers=%d interval_ms=%.1f posts=%d arrivals=%zu missing=%llu "
              "view_p50_ms=%.3f view_p90_ms=%.3f view_p99_ms=%.3f view_max_ms=%.3f\n",
              opt.label.c_str(), opt.viewers, opt.interval_ms, opt.count - opt.warmup, lat_ms.size(),
              static_cast<unsigned long long>(missing), p50, p90, p99, mx);
  return missing == 0 && !failed ? 0 : 1;
}
