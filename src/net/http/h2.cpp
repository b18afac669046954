#include "net/http/h2.hpp"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/error/api_error.hpp"
#include "net/http/errors.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace korvo::http {

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// The read buffer of a connection without a request under way: an idle connection does not
// hold kReadBuffer while it waits.
constexpr std::size_t kIdleReadBuffer = 4 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::uint32_t kMaxStreams = 100;
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kBusyTimeout = std::chrono::seconds(300);

// A timer used as a wake-up signal: waiters wait for "forever", a cancel wakes them.
struct Signal {
  explicit Signal(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  void notify() { timer.cancel(); }
  asio::awaitable<void> wait() {
    timer.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::steady_timer timer;
};

struct H2Stream {
  H2Stream(std::int32_t i, const asio::any_io_executor& ex) : id(i), signal(ex) {}
  std::int32_t id;
  RequestHead head;
  std::size_t header_bytes = 0;
  bool expect_continue = false;
  bool sent_continue = false;

  std::deque<std::string> chunks;
  std::size_t unconsumed = 0;  // received but not yet returned to the flow-control window
  bool body_ended = false;
  bool closed = false;
  bool discard = false;  // the handler is done with the body
  Signal signal;

  Response res;
  bool head_only = false;
  std::uint64_t sent = 0;
  std::string file_chunk;
  std::size_t file_chunk_pos = 0;
  std::uint64_t file_offset = 0;
  bool fetching = false;
  bool file_failed = false;
};

class H2Core : public std::enable_shared_from_this<H2Core> {
 public:
  H2Core(asio::any_io_executor ex, Router& router, ConnectionHooks hooks, tcp::endpoint peer)
      : ex_(std::move(ex)), router_(router), hooks_(std::move(hooks)), peer_(peer), write_signal_(ex_), idle_signal_(ex_) {}
  ~H2Core() {
    if (ng_) nghttp2_session_del(ng_);
  }

  bool init() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Core::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &H2Core::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Core::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Core::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Core::on_stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Window updates follow what the handlers actually take: a slow upload is not buffered.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_server_new2(&ng_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
    };
    if (nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  // Feeds received bytes; false when the connection must end.
  bool receive(const std::uint8_t* data, std::size_t len) {
    auto rv = nghttp2_session_mem_recv(ng_, data, len);
    if (rv < 0) return false;
    start_ready();
    write_signal_.notify();
    return true;
  }

  bool wants_io() const { return ng_ && (nghttp2_session_want_read(ng_) || nghttp2_session_want_write(ng_)); }
  bool dead() const { return dead_; }
  std::size_t active() const { return handlers_.size(); }

  // Takes what nghttp2 has to send, up to about `limit` bytes.
  bool take_output(std::string& out, std::size_t limit) {
    while (out.size() < limit) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return true;
  }

  asio::awaitable<void> wait_for_output() { co_await write_signal_.wait(); }
  void notify_writer() { write_signal_.notify(); }

  // The connection is over: wake everything that waits on it.
  void kill() {
    dead_ = true;
    write_signal_.notify();
    for (auto& [id, st] : handlers_) {
      st->closed = true;
      st->signal.notify();
    }
  }

  asio::awaitable<void> wait_handlers_done() {
    while (!handlers_.empty()) co_await idle_signal_.wait();
  }

  // The body reader of one stream.
  class Body final : public BodySource {
   public:
    Body(std::shared_ptr<H2Core> core, std::shared_ptr<H2Stream> st) : core_(std::move(core)), st_(std::move(st)) {}
    asio::awaitable<BodyChunk> next() override {
      H2Core& c = *core_;
      H2Stream& s = *st_;
      if (s.expect_continue && !s.sent_continue && !s.body_ended && !s.closed && !c.dead_) {
        s.sent_continue = true;
        nghttp2_nv nv[] = {make_nv(":status", "100")};
        nghttp2_submit_headers(c.ng_, NGHTTP2_FLAG_NONE, s.id, nullptr, nv, 1, nullptr);
        c.write_signal_.notify();
      }
      for (;;) {
        if (!s.chunks.empty()) {
          current_ = std::move(s.chunks.front());
          s.chunks.pop_front();
          if (!s.closed && !c.dead_) {
            nghttp2_session_consume(c.ng_, s.id, current_.size());
            s.unconsumed -= current_.size();
            c.write_signal_.notify();
          }
          co_return BodyChunk{BodyChunk::Kind::Data, current_};
        }
        if (s.body_ended) co_return BodyChunk{BodyChunk::Kind::End, {}};
        if (s.closed || c.dead_) co_return BodyChunk{BodyChunk::Kind::Error, {}};
        co_await s.signal.wait();
      }
    }

   private:
    std::shared_ptr<H2Core> core_;
    std::shared_ptr<H2Stream> st_;
    std::string current_;
  };

 private:
  static nghttp2_nv make_nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  static H2Core& self(void* user) { return *static_cast<H2Core*>(user); }

  std::shared_ptr<H2Stream> stream_of(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // nghttp2 calls these from C: an exception (an allocation that fails) must not unwind
  // through it; it ends the session instead.
  template <class F>
  static int guarded(F&& f) noexcept {
    try {
      return f();
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded([&]() -> int {
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      H2Core& c = self(user);
      auto st = std::make_shared<H2Stream>(frame->hd.stream_id, c.ex_);
      st->head.version = 20;
      st->head.peer = c.peer_;
      c.streams_[frame->hd.stream_id] = st;
      return 0;
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    return guarded([&]() -> int {
      H2Core& c = self(user);
      auto st = c.stream_of(frame->hd.stream_id);
      if (!st || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      st->header_bytes += namelen + valuelen + 32;
      if (st->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":method") {
        st->head.method_text = std::string(v);
        st->head.method = bhttp::string_to_verb(v);
      } else if (n == ":path") {
        auto q = v.find('?');
        st->head.path = std::string(v.substr(0, q));
        if (q != std::string_view::npos) st->head.query = std::string(v.substr(q + 1));
      } else if (n == ":authority") {
        st->head.headers.insert(bhttp::field::host, v);
      } else if (!n.empty() && n.front() == ':') {
        // :scheme, :protocol: nothing to keep
      } else {
        if (n == "expect" && beast::iequals(v, "100-continue")) st->expect_continue = true;
        st->head.headers.insert(n, v);
      }
      return 0;
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Core& c = self(user);
    auto st = c.stream_of(frame->hd.stream_id);
    if (!st) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (end) st->body_ended = true;
        c.ready_.push_back(st);
      } else if (end) {
        st->body_ended = true;
        st->signal.notify();
      }
    } else if (frame->hd.type == NGHTTP2_DATA && end) {
      st->body_ended = true;
      st->signal.notify();
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    return guarded([&]() -> int {
      H2Core& c = self(user);
      auto st = c.stream_of(id);
      if (!st || st->discard) {
        nghttp2_session_consume(ng, id, len);
        return 0;
      }
      st->chunks.emplace_back(reinterpret_cast<const char*>(data), len);
      st->unconsumed += len;
      st->signal.notify();
      return 0;
    });
  }

  static int on_stream_close(nghttp2_session* ng, std::int32_t id, std::uint32_t, void* user) {
    H2Core& c = self(user);
    auto st = c.stream_of(id);
    if (!st) return 0;
    st->closed = true;
    if (st->unconsumed > 0) {
      nghttp2_session_consume_connection(ng, st->unconsumed);
      st->unconsumed = 0;
    }
    st->signal.notify();
    c.streams_.erase(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    H2Core& c = self(user);
    auto* st = static_cast<H2Stream*>(source->ptr);
    if (!st->res.file) {
      const std::string& body = st->res.body;
      std::size_t n = std::min<std::size_t>(length, body.size() - st->sent);
      std::memcpy(buf, body.data() + st->sent, n);
      st->sent += n;
      if (st->sent >= body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (st->file_failed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::uint64_t total = st->res.file->size();
    if (st->file_chunk_pos < st->file_chunk.size()) {
      std::size_t n = std::min(length, st->file_chunk.size() - st->file_chunk_pos);
      std::memcpy(buf, st->file_chunk.data() + st->file_chunk_pos, n);
      st->file_chunk_pos += n;
      st->sent += n;
      if (st->sent >= total) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (st->sent >= total) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    if (!st->fetching) c.fetch(c.stream_of(st->id));
    return NGHTTP2_ERR_DEFERRED;
  }

  void fetch(std::shared_ptr<H2Stream> st) {
    if (!st) return;
    st->fetching = true;
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), st]() -> asio::awaitable<void> {
          const std::uint64_t total = st->res.file->size();
          std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, total - st->file_offset));
          std::string buf(want, '\0');
          long n = co_await st->res.file->read_at(st->file_offset, buf.data(), want);
          st->fetching = false;
          if (n <= 0) {
            st->file_failed = true;  // shorter than announced or unreadable: the stream is reset
          } else {
            buf.resize(static_cast<std::size_t>(n));
            st->file_chunk = std::move(buf);
            st->file_chunk_pos = 0;
            st->file_offset += static_cast<std::uint64_t>(n);
          }
          if (!st->closed && !self->dead_) nghttp2_session_resume_data(self->ng_, st->id);
          self->write_signal_.notify();
        },
        asio::detached);
  }

  void start_ready() {
    auto ready = std::move(ready_);
    ready_.clear();
    for (auto& st : ready) {
      if (st->closed) continue;
      handlers_[st->id] = st;
      if (hooks_.set_idle) hooks_.set_idle(false);
      asio::co_spawn(ex_, run_handler(shared_from_this(), st), asio::detached);
    }
  }

  static asio::awaitable<void> run_handler(std::shared_ptr<H2Core> self, std::shared_ptr<H2Stream> st) {
    Response res;
    {
      Body body(self, st);
      try {
        res = co_await self->router_.handle(st->head, body);
      } catch (const std::exception&) {
        res = error_response(ApiError::internal());
      }
    }
    st->discard = true;
    if (!st->closed && !self->dead_) {
      if (st->unconsumed > 0) {
        nghttp2_session_consume(self->ng_, st->id, st->unconsumed);
        st->unconsumed = 0;
      }
      st->chunks.clear();
      st->head_only = st->head.method == bhttp::verb::head;
      st->res = std::move(res);
      self->submit(*st);
    }
    self->handlers_.erase(st->id);
    if (self->handlers_.empty()) {
      if (self->hooks_.set_idle) self->hooks_.set_idle(true);
      if (self->hooks_.stopping && self->hooks_.stopping() && !self->dead_) {
        nghttp2_session_terminate_session(self->ng_, NGHTTP2_NO_ERROR);
      }
    }
    self->write_signal_.notify();
    self->idle_signal_.notify();
  }

  void submit(H2Stream& st) {
    const std::uint64_t length = st.res.content_length();
    std::string status = std::to_string(st.res.status);
    std::string len_text = std::to_string(length);
    std::string date = http_date_now();
    std::vector<std::pair<std::string, std::string>> lowered;
    lowered.reserve(st.res.headers.size());
    for (const auto& [name, value] : st.res.headers) {
      std::string n = name;
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (n == "connection" || n == "keep-alive" || n == "transfer-encoding" || n == "upgrade" ||
          n == "proxy-connection" || n == "content-length" || n == "date") {
        continue;
      }
      lowered.emplace_back(std::move(n), value);
    }
    std::vector<nghttp2_nv> nva;
    nva.push_back(make_nv(":status", status));
    for (const auto& [n, v] : lowered) nva.push_back(make_nv(n, v));
    nva.push_back(make_nv("content-length", len_text));
    nva.push_back(make_nv("date", date));
    if (st.head_only || length == 0) {
      nghttp2_submit_response(ng_, st.id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider provider{};
      provider.source.ptr = &st;
      provider.read_callback = &H2Core::read_body;
      nghttp2_submit_response(ng_, st.id, nva.data(), nva.size(), &provider);
    }
  }

  asio::any_io_executor ex_;
  Router& router_;
  ConnectionHooks hooks_;
  tcp::endpoint peer_;
  nghttp2_session* ng_ = nullptr;
  bool dead_ = false;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;   // open streams
  std::map<std::int32_t, std::shared_ptr<H2Stream>> handlers_;  // streams whose handler runs
  std::vector<std::shared_ptr<H2Stream>> ready_;
  Signal write_signal_;
  Signal idle_signal_;
};

template <class Stream>
asio::awaitable<void> write_loop(Stream& stream, std::shared_ptr<H2Core> core, std::shared_ptr<bool> done,
                                 std::shared_ptr<Signal> done_signal) {
  std::string out;
  while (!core->dead()) {
    out.clear();
    if (!core->take_output(out, 64 * 1024)) {
      core->kill();
      break;
    }
    if (!out.empty()) {
      boost::system::error_code ec;
      co_await asio::async_write(stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        core->kill();
        break;
      }
      continue;
    }
    if (!core->wants_io()) {
      core->kill();
      break;
    }
    co_await core->wait_for_output();
  }
  // The session is over (GOAWAY sent, or the connection failed): wake the reader.
  beast::get_lowest_layer(stream).cancel();
  *done = true;
  done_signal->notify();
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_h2(Stream& stream, std::string_view preread, Router& router, ConnectionHooks hooks,
                               tcp::endpoint peer) {
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<H2Core>(ex, router, hooks, peer);
  if (!core->init()) co_return;
  auto writer_done = std::make_shared<bool>(false);
  auto done_signal = std::make_shared<Signal>(ex);
  asio::co_spawn(ex, write_loop(stream, core, writer_done, done_signal), asio::detached);

  bool ok = preread.empty() ||
            core->receive(reinterpret_cast<const std::uint8_t*>(preread.data()), preread.size());
  std::vector<std::uint8_t> buf;
  std::size_t n = 0;
  while (ok && !core->dead()) {
    beast::get_lowest_layer(stream).expires_after(core->active() > 0 ? kBusyTimeout : kIdleTimeout);
    // Large reads while requests run or bytes keep coming (the last read filled the buffer).
    const std::size_t size = core->active() > 0 || (n > 0 && n == buf.size()) ? kReadBuffer : kIdleReadBuffer;
    if (buf.size() != size) std::vector<std::uint8_t>(size).swap(buf);
    boost::system::error_code ec;
    n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    ok = core->receive(buf.data(), n);
    if (!core->wants_io()) break;
  }
  // Let the writer send what is left (a GOAWAY), then end everything.
  if (!core->dead() && ok) core->notify_writer();
  core->kill();
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  while (!*writer_done) co_await done_signal->wait();
  co_await core->wait_handlers_done();
}

template asio::awaitable<void> serve_h2<PlainStream>(PlainStream&, std::string_view, Router&, ConnectionHooks,
                                                     tcp::endpoint);
template asio::awaitable<void> serve_h2<TlsStream>(TlsStream&, std::string_view, Router&, ConnectionHooks,
                                                   tcp::endpoint);

}  // namespace korvo::http
