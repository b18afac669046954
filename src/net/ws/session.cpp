#include "net/ws/session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "hub/wake_batch.hpp"
#include "model/frames.hpp"
#include "model/permissions.hpp"
#include "net/http/cors.hpp"
#include "net/tls_stream.hpp"
#include "net/ws/admission.hpp"
#include "net/ws/corked.hpp"
#include "net/ws/dispatch.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/ice.hpp"
#include "state/ready_reply.hpp"
#include "state/records.hpp"
#include "state/session.hpp"
#include "state/voice.hpp"
#include "store/sessions.hpp"

namespace korvo::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;

const korvo::json::Record& AuthReq::record() {
  static const korvo::json::Record r = korvo::json::describe<AuthReq>("AuthReq").field("token", &AuthReq::token);
  return r;
}

namespace {

constexpr std::string_view kTarget = "quill_server::ws";
constexpr auto kPreAuthWriteLimit = std::chrono::seconds(10);
constexpr auto kCloseHandshakeLimit = std::chrono::seconds(5);
// The message buffer an idle connection holds while it waits for its next frame. The read
// of a message prepares room for its first bytes before any of them arrive, and by default
// that is a whole TCP frame (1536 bytes) for every idle connection; most requests (a ping,
// most operations) fit in a few hundred bytes, and a longer one gets the rest of its room
// once its header says how much (one more step of the same read).
constexpr std::size_t kIdleReadBytes = 256;
// A read buffer that grew past this for one large message is given back afterwards, so an
// idle connection keeps no more than kIdleReadBytes.
constexpr std::size_t kKeepReadBuffer = kIdleReadBytes;

// The session's message buffer. While it is empty (a message yet to start) it reports room
// for kIdleReadBytes only, which is all the read asks of it before the frame header is in;
// once the message's first bytes are in, the full limit again.
class MessageBuffer : public beast::flat_buffer {
 public:
  std::size_t max_size() const noexcept {
    return size() == 0 ? std::min(kIdleReadBytes, beast::flat_buffer::max_size()) : beast::flat_buffer::max_size();
  }
};
// About the most the writer takes into one socket write.
constexpr std::size_t kBatchBytes = 64 * 1024;
using Clock = std::chrono::steady_clock;

// The server's connections run on strands of its io_context. A writer's wake-up is posted to
// that strand under its own type: through the connection's type-erased executor every post
// copied the executor twice, which a fan-out to thousands of connections paid per receiver.
using IoStrand = asio::strand<asio::io_context::executor_type>;
// The wake-up is also a continuation: pushed from one of the io_context's threads, it goes to
// that thread's private queue without the scheduler's lock or the wake of an idle thread, and
// reaches the shared queue when the pushing handler returns. From any other thread it is an
// ordinary post. (A fan-out's wake-ups take neither way: see hub::WakeBatch.)
using NeverBlockingStrand = std::decay_t<decltype(asio::require(
    std::declval<IoStrand>(), asio::execution::blocking.never, asio::execution::relationship.continuation))>;

// The table of a session started without one.
const Dispatcher kNoOperations;

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<AppState> state, Stream& stream, asio::ip::address addr, const GatewayOptions& options)
      : state_(std::move(state)),
        stream_(stream),
        addr_(addr),
        options_(options),
        dispatcher_(options.dispatcher ? *options.dispatcher : kNoOperations),
        ws_(std::in_place, stream),
        deadline_timer_(stream.get_executor()),
        watchdog_(stream.get_executor()) {}

  // The session's task; it owns the session for as long as it runs. It runs on the stream's
  // strand, where its reader and writer complete too: a caller running elsewhere gets it
  // there in a coroutine of its own, a caller on the strand (the server) runs it in place.
  //
  // Its frame lasts as long as the connection, so it holds next to nothing: the upgrade
  // request waits in the session until the handshake, and the handshake, the sign-in, the
  // registration and the start state run in coroutines of their own, gone before the
  // connection settles into its read loop (this frame and the loop's are all an idle
  // connection keeps).
  static asio::awaitable<void> run(std::shared_ptr<Session> self) {
    // One co_await to a statement: g++ 12 miscompiles two in one condition.
    const bool elsewhere = co_await self->off_strand();
    if (elsewhere) {
      co_await run_on_strand(std::move(self));
      co_return;
    }
    bool serving = co_await self->open();
    if (serving) serving = co_await self->start();
    if (serving) {
      co_await self->read_loop(*self->ctx_);
      co_await self->disconnect(*self->ctx_);
    }
    co_await self->finish();
  }

  void with_request(beast::http::request<beast::http::string_body> req) {
    upgrade_request_ = std::make_unique<beast::http::request<beast::http::string_body>>(std::move(req));
  }

 private:
  // ---- set-up ----

  asio::awaitable<bool> off_strand() {
    const auto here = co_await asio::this_coro::executor;
    co_return here != stream_.get_executor();
  }

  static asio::awaitable<void> run_on_strand(std::shared_ptr<Session> self) {
    const auto strand = self->stream_.get_executor();
    co_await asio::co_spawn(strand, run(std::move(self)), asio::use_awaitable);
  }

  // The WebSocket handshake; whether it succeeded.
  asio::awaitable<bool> open() {
    configure();
    const auto req = std::move(upgrade_request_);
    auto [ec] = co_await ws_->async_accept(*req, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  void configure() {
    ws_->read_message_max(kMaxMessageBytes);
    ws_->auto_fragment(false);
    ws_->text(true);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseHandshakeLimit;  // the 101 response and every close handshake
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_->set_option(t);
    // Every answer of the handshake, the switch and its own refusals, carries the CORS headers
    // of every other answer of the server.
    ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.erase(beast::http::field::server);
      http::add_cors_headers(res);
    }));
    // Pings and pongs end no read; they count as frames all the same.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) {
        control_seen_ = true;
        notify();
      }
    });
  }

  // ---- the session's one wait ----

  // Resumes the parked wait, if any, through the strand. Every caller runs on the strand
  // already, so this queues behind the running handler on the same thread: no other thread is
  // woken and no timer is touched, which a frame would otherwise pay for twice.
  void notify() {
    if (!parked_) return;
    asio::post(stream_.get_executor(), [resume = std::move(*parked_)]() mutable { std::move(resume)(); });
    parked_.reset();
  }

  // Resumes the parked wait, if any, right here. Only for a handler that runs on the strand
  // and outside every operation on the stream: the completion of a read, which Beast never
  // runs inside the call that started it. A frame is most of what wakes a session, and this
  // spares it a trip through the scheduler.
  void resume_here() {
    if (!parked_) return;
    auto resume = std::move(*parked_);
    parked_.reset();
    std::move(resume)();
  }

  // Waits until notify() or the deadline; true when the deadline has passed. The flags that
  // notify() announces are checked by the caller before each wait (all of this runs on the
  // connection's strand, so nothing can slip in between). A wake-up may come early (the
  // deadline timer of an earlier wait); callers check their flags and wait again.
  asio::awaitable<bool> wait_until(Clock::time_point deadline) {
    if (passed(deadline)) co_return true;
    co_await park_until(deadline);
    co_return passed(deadline);
  }

  static bool passed(Clock::time_point deadline) {
    return deadline != Clock::time_point::max() && Clock::now() >= deadline;
  }

  // The wait of wait_until without its checks. Not a coroutine: the read loop, where an idle
  // connection spends its life, waits here without a frame for the wait itself.
  asio::awaitable<void> park_until(Clock::time_point deadline) {
    move_deadline(deadline);
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { parked_.emplace(std::move(handler)); }, asio::use_awaitable);
  }

  // The idle deadline moves with every frame; the timer follows it lazily. It is set again
  // only for an earlier deadline, and when it fires before the deadline in force it is set
  // to that one, so a stream of frames costs one timer operation per idle period.
  void move_deadline(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline == Clock::time_point::max()) return;
    if (deadline_waits_ > 0 && deadline_timer_.expiry() <= deadline) return;
    arm_deadline(deadline);
  }

  void arm_deadline(Clock::time_point at) {
    deadline_timer_.expires_at(at);
    ++deadline_waits_;
    deadline_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      --self->deadline_waits_;
      if (!ec && !self->finishing_ && self->deadline_ != Clock::time_point::max() &&
          Clock::now() < self->deadline_) {
        self->arm_deadline(self->deadline_);
        return;
      }
      self->notify();
    });
  }

  // ---- reading ----

  void start_read() {
    read_pending_ = true;
    read_done_ = false;
    ws_->async_read(rd_buf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->read_pending_ = false;
      self->read_done_ = true;
      self->read_ec_ = ec;
      self->read_binary_ = !ec && self->ws_->got_binary();
      self->resume_here();
    });
  }

  // The message just read, valid until discard_message().
  std::string_view message() const {
    return {static_cast<const char*>(rd_buf_.cdata().data()), rd_buf_.size()};
  }

  void discard_message() {
    rd_buf_.consume(rd_buf_.size());
    if (rd_buf_.capacity() > kKeepReadBuffer) rd_buf_.shrink_to_fit();
    read_done_ = false;
  }

  std::expected<Req, std::string> take_request() {
    auto req = parse_req(message());
    discard_message();
    return req;
  }

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  // ---- sign-in ----

  struct SignedIn {
    User me;
    hub::TokenHash hash;
    std::optional<std::uint64_t> auth_id;
  };

  // The first frame: a valid "auth" signs the connection in; anything else is refused here.
  asio::awaitable<std::optional<SignedIn>> sign_in() {
    start_read();
    const auto deadline = Clock::now() + options_.auth_timeout;
    while (!read_done_ && !control_seen_) {
      if (co_await wait_until(deadline)) break;
    }
    if (!read_done_ || control_seen_ || read_ec_ || read_binary_) {
      co_await refuse(nullptr);
      co_return std::nullopt;
    }
    auto req = take_request();
    if (!req) {
      co_await refuse(nullptr);
      co_return std::nullopt;
    }
    if (req->op != "auth") {
      co_await refuse(error_reply(req->id, ErrorKind::Unauthorized, "Anmeldung erforderlich"));
      co_return std::nullopt;
    }
    auto auth = korvo::json::read<AuthReq>(req->d.text);
    if (!auth) {
      co_await refuse(error_reply(req->id, ErrorKind::BadRequest, "Token fehlt"));
      co_return std::nullopt;
    }

    const hub::TokenHash hash = auth::token_hash(auth->token);
    const std::int64_t window_ms = static_cast<std::int64_t>(state_->config.limits.session_days) * 86'400'000;
    auto found = co_await state_->db->call(
        [hash, window_ms](db::Connection& conn) { return store::touch_session(conn, hash, window_ms); });
    if (!found) {
      // The database could not answer (a restart closing it, a failing disk): the token may
      // well be good, so the client is not told otherwise and keeps it for its next attempt.
      co_await refuse(encode_reply(req->id, std::unexpected(std::move(found.error()))));
      co_return std::nullopt;
    }
    if (!*found) {
      co_await refuse(error_reply(req->id, ErrorKind::Unauthorized, "Sitzung ungültig oder abgelaufen"));
      co_return std::nullopt;
    }
    co_return SignedIn{std::move(**found), hash, req->id};
  }

  // Before registration nothing else writes: the reply, then the close frame (4001 unless a
  // connection limit refused the registration), each awaited, the pair bounded in time.
  // Whatever the reply's write gives, the close frame is tried.
  asio::awaitable<void> refuse(SharedText reply, std::uint16_t code = kCloseUnauthorized,
                               std::string_view reason = "unauthorized") {
    arm_watchdog(kPreAuthWriteLimit);
    if (reply) co_await ws_->async_write(asio::buffer(*reply), asio::as_tuple(asio::use_awaitable));
    co_await ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                              asio::as_tuple(asio::use_awaitable));
    watchdog_.cancel();
  }

  void arm_watchdog(Clock::duration limit) {
    watchdog_pending_ = true;
    watchdog_.expires_after(limit);
    watchdog_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      self->watchdog_pending_ = false;
      if (!ec && !self->finished_) self->close_socket();
      self->notify();
    });
  }

  // ---- registered ----

  // Signs in, registers and queues the start state; whether the read loop is to run (the
  // operations' context is then in ctx_).
  asio::awaitable<bool> start() {
    std::optional<SignedIn> in = co_await sign_in();
    if (!in) co_return false;
    co_return co_await register_connection(std::move(in->me), in->hash, in->auth_id);
  }

  asio::awaitable<bool> register_connection(User me, const hub::TokenHash& hash, std::optional<std::uint64_t> auth_id) {
    auto [tx, rx] = hub::make_outbox();
    signal_ = std::make_shared<hub::CloseSignal>();
    // The limits were checked at the upgrade, but sign-ins running side by side all passed
    // that check; the registration holds them under the registry's lock.
    auto registered = state_->hub.register_within(connection_limits(*state_, addr_), me.id, hash, addr_, tx, signal_,
                                                  me.presence_pref);
    if (!registered) {
      const ApiError refused = refusal_error(registered.error());
      co_await refuse(error_reply(auth_id, refused.kind, refused.msg), kCloseRateLimited, "rate limited");
      co_return false;
    }
    const hub::Registration reg = *registered;
    tx_ = std::move(tx);
    log::debug(kTarget, "connected", {{"user", me.username}, {"ip", addr_.to_string()}, {"conn_id", reg.conn_id}});

    // The writer runs from here on, before the start state is even loaded: events sent to the
    // user meanwhile go out as they come instead of piling up ahead of the reply.
    start_writer(std::move(rx));
    watch_close_signal();

    const std::int64_t user_id = me.id;
    if (options_.before_ready) co_await options_.before_ready(user_id, reg.conn_id);
    const bool ready = co_await send_ready(me, auth_id);
    if (ready && reg.first_connection) broadcast_presence(*state_, user_id);

    ctx_.emplace(OpContext{
        .user_name = me.username,
        .token_hash = hash,
        .ops_bucket = TokenBucket(state_->config.limits.ops_per_sec, state_->config.limits.ops_burst),
        .msg_bucket = TokenBucket(state_->config.limits.messages_per_sec, state_->config.limits.messages_burst),
        .state = state_,
        .user_id = user_id,
        .conn_id = reg.conn_id,
        .strikes = 0,
        .ip = addr_,
        .executor = stream_.get_executor(),
        .after_reply = {},
    });
    co_return true;
  }

  // Loads the start state and queues the reply to "auth"; whether the load succeeded. A
  // coroutine of its own, so the loaded state is gone before the connection settles into its
  // read loop.
  asio::awaitable<bool> send_ready(const User& me, std::optional<std::uint64_t> auth_id) {
    const std::int64_t user_id = me.id;
    // A named job: g++ 12 destroys a lambda temporary with a non-trivial capture twice when it
    // sits inside the co_await expression.
    auto job = [user_id, users = state_->active_users](db::Connection& conn) {
      return store::load_ready_state(conn, user_id, *users);
    };
    auto ready = co_await state_->db->call(std::move(job));
    SharedText reply;
    if (ready) {
      const auto snapshot = state_->snapshot();
      reply = encode_ready_reply(auth_id, *state_, snapshot, me, *ready);
    } else {
      reply = encode_reply(auth_id, std::unexpected(std::move(ready.error())));
    }
    (void)tx_.push(hub::OutboxItem::text(std::move(reply)));
    co_return ready.has_value();
  }

  void watch_close_signal() {
    close_wait_pending_ = true;
    signal_->async_wait(asio::bind_cancellation_slot(
        close_wait_cancel_.slot(),
        asio::bind_executor(stream_.get_executor(), [self = this->shared_from_this()](beast::error_code ec) {
          self->close_wait_pending_ = false;
          if (!ec) self->close_raised_ = true;
          self->notify();
        })));
  }

  // A reply to the client's own request. A writer parked on an empty outbox has nothing the
  // reply could overtake, so the reply is written from here, on the strand, instead of taking a
  // trip through the outbox and a wake-up of the writer (for a ping that trip is a good part of
  // its cost). Otherwise it queues behind what is there.
  void queue(hub::Frame frame) {
    // A writer parks only on an empty outbox: any push wakes it.
    if (writer_running_ && rx_.unpark()) {
      write_now(std::move(frame));
      return;
    }
    (void)tx_.push(hub::OutboxItem::text(std::move(frame)));
  }

  asio::awaitable<void> read_loop(OpContext& ctx) {
    for (;;) {
      if (!read_pending_ && !read_done_) start_read();
      const auto deadline = Clock::now() + options_.idle_timeout;
      bool frame = false;
      for (;;) {
        // A close request wins over a frame that is ready at the same moment, so no stream
        // of requests can hold off a kick.
        if (close_raised_) co_return;
        if (read_done_) {
          frame = true;
          break;
        }
        if (control_seen_) break;
        // As wait_until, spelled out (see park_until).
        if (passed(deadline)) co_return;  // 75 s without a frame
        co_await park_until(deadline);
        if (passed(deadline)) co_return;
      }
      control_seen_ = false;
      if (!frame) continue;  // a ping or pong: a new pass with a new deadline
      if (read_ec_) co_return;  // end of stream, read error, the client's close frame
      if (read_binary_) {
        discard_message();
        continue;
      }
      std::optional<Req> req;
      const Admitted admitted = admit(ctx, req);
      if (admitted == Admitted::End) co_return;
      if (admitted == Admitted::Run) co_await run_request(ctx, std::move(*req));
    }
  }

  enum class Admitted : std::uint8_t {
    Answered,  // nothing left to run: a ping, or a frame refused with its reply queued
    Run,       // an operation to run
    End,       // the loop must end
  };

  // One text frame up to its operation: parsed, charged to the operation bucket, and a ping
  // answered on the spot. Everything here is synchronous, so the common frames cost no
  // coroutine of their own.
  Admitted admit(OpContext& ctx, std::optional<Req>& out) {
    auto req = take_request();
    if (!req) {
      ++ctx.strikes;
      queue(error_reply(std::nullopt, ErrorKind::BadRequest, "Ungültiges JSON"));
      return ctx.strikes < kBadFrameStrikeLimit ? Admitted::Answered : Admitted::End;
    }
    if (!ctx.ops_bucket.try_take()) {
      ++ctx.strikes;
      queue(encode_reply(req->id, std::unexpected(ApiError::rate_limited())));
      if (ctx.strikes >= kFloodStrikeLimit) {
        log::warn(kTarget, "disconnecting client for flooding", {{"user", ctx.user_name}, {"ip", addr_.to_string()}});
        (void)tx_.push(hub::OutboxItem::close(kCloseRateLimited, "rate limited"));
        return Admitted::End;
      }
      return Admitted::Answered;
    }
    if (req->op == "ping") {
      if (req->id) queue(ping_reply(req->id, now_ms()));
      return Admitted::Answered;
    }
    out = std::move(*req);
    return Admitted::Run;
  }

  asio::awaitable<void> run_request(OpContext& ctx, Req req) {
    OpResult result = co_await run_op(ctx, req.op, std::move(req.d));
    if (!result && result.error().kind == ErrorKind::PermissionDenied) log_permission_denied(ctx.user_name, req.op);
    if (req.id) queue(encode_reply(req.id, std::move(result)));
    if (ctx.after_reply) std::exchange(ctx.after_reply, nullptr)();
  }

  asio::awaitable<OpResult> run_op(OpContext& ctx, const std::string& op, korvo::json::RawJson d) {
    std::exception_ptr failure;
    try {
      co_return co_await dispatch_op(dispatcher_, ctx, op, std::move(d));
    } catch (...) {
      failure = std::current_exception();
    }
    // An operation that throws is a fault of the program; the connection carries on.
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::error(kTarget, "operation failed", {{"op", op}, {"error", what}});
    co_return std::unexpected(ApiError::internal());
  }

  // ---- writer ----

  // The only writer of the socket once the connection is registered: frames in queue order,
  // until the outbox is closed and empty, a send fails or a close frame has been sent. It runs
  // as callbacks on the strand; parked on an empty outbox, it is woken by the push that ends the
  // park: one post of its own, or within a fan-out a place in a chunk of wake-ups.
  //
  // What is queued when the writer comes round goes out as one batch: the socket layer is
  // corked, each frame is framed into it and one flush sends them all. A batch ends at about
  // kBatchBytes or after a close request, which is sent after the frames before it. A lone
  // frame, or one as large as a batch, is framed by that layer and written without a copy;
  // over TLS, when the socket takes it at once, within the call, and the writer goes on to its
  // next decision right there: a fan-out then costs each receiver its share of a wake-up chunk
  // and no write operation.
  //
  // The writer never waits for more to come: once it is woken, or a write is done, it writes
  // everything queued at that moment. Frames that arrive while a write is under way pile up
  // and go out together in the next batch, which is what saves writes under load without
  // holding anything back.
  void start_writer(hub::OutboxReceiver rx) {
    writer_running_ = true;
    rx_ = std::move(rx);
    const auto executor = stream_.get_executor();
    if (const IoStrand* strand = executor.template target<IoStrand>()) {
      // Never blocking: the wake-up is queued, never run inside the push (which may come from
      // this very strand, under the registry's lock).
      // Within a fan-out the wake-up goes to the loop's batch, which hands it to a thread of the
      // pool with a chunk of others.
      rx_.set_waker([self = this->shared_from_this(), pool = strand->get_inner_executor(),
                     strand = NeverBlockingStrand(asio::require(*strand, asio::execution::blocking.never,
                                                                asio::execution::relationship.continuation))] {
        if (hub::WakeBatch* batch = hub::WakeBatch::current()) {
          batch->add(pool, self, &Session::run_handed_over);
          return;
        }
        strand.execute([self] { self->writer_next(); });
      });
    } else {
      rx_.set_waker([self = this->shared_from_this()] {
        asio::post(self->stream_.get_executor(), [self] { self->writer_next(); });
      });
    }
    writer_next();
  }

  // A wake-up handed over by a fan-out's batch, on the thread that took its chunk: the writer
  // runs right here when its strand is free, else as soon as the strand's holder lets go.
  static void run_handed_over(std::shared_ptr<void> target) {
    auto self = std::static_pointer_cast<Session>(std::move(target));
    // The stream hands out its executor by value: the strand lives inside that copy, so the
    // copy has to outlive the dispatch.
    const auto executor = self->stream_.get_executor();
    const IoStrand& strand = *executor.template target<IoStrand>();
    asio::dispatch(strand, [self] { self->writer_next(); });
  }

  // Decides after a wake-up or a finished write, and again after each write that is done
  // within the call (see write_front), until the writer waits for something.
  void writer_next() {
    while (writer_step()) {
    }
  }

  // Writes now or parks; true when a write was done within the call and the writer is to
  // decide again.
  bool writer_step() {
    switch (rx_.park()) {
      case hub::Park::Parked:
        // A parked writer holds no batch storage: idle connections are many.
        trim_batch();
        return false;
      case hub::Park::Ready:
        return write_batch();
    }
    return false;
  }

  // Takes what is queued (up to a batch) and writes it. True when the writer is to decide
  // again at once (see writer_next).
  bool write_batch() {
    batch_.clear();
    const std::size_t taken = rx_.take(batch_, kBatchBytes);
    if (taken == 0) {
      if (!rx_.finished()) return true;
      end_writer();
      return false;
    }
    auto& ws = *ws_;
    const std::size_t frames = batch_.size() - (batch_.back().is_close() ? 1 : 0);
    if (frames == 0) {
      send_close();
      return false;
    }
    if (frames == 1) return write_front() && written_inline();
    // The batch is framed straight into the corked layer: Beast keeps no state of its own about
    // whole text messages it did not write, and its own writes (a pong, a close reply) land in
    // the same buffer in order. Once the stream is no longer open (it has answered a close),
    // nothing more may be framed, as a write through it would fail.
    if (!ws.is_open()) {
      end_writer();
      return false;
    }
    auto& layer = ws.next_layer();
    layer.cork();
    for (std::size_t i = 0; i < frames; ++i) layer.append_text_frame(**batch_[i].frame());
    layer.async_flush([self = this->shared_from_this()](beast::error_code ec) { self->written(ec); });
    return false;
  }

  // The one frame in batch_, framed by the corked layer and written without a copy: the same
  // bytes as a websocket write of it, without that operation's machinery. True when it was
  // handed over within the call (the socket took it at once), the caller then carries on with
  // written_inline; otherwise written() follows. As for a batch, nothing may be framed once
  // the stream is no longer open: the write fails, as a websocket write would, and never inside
  // the call (the reader's reply comes through here).
  bool write_front() {
    if (!ws_->is_open()) {
      asio::post(stream_.get_executor(),
                 [self = this->shared_from_this()] { self->written(beast::websocket::error::closed); });
      return false;
    }
    return ws_->next_layer().write_text_now(
        **batch_.front().frame(), [self = this->shared_from_this()](beast::error_code ec) { self->written(ec); });
  }

  // written() for a frame handed over within the call: true when the writer is to decide again.
  bool written_inline() {
    if (batch_.back().is_close()) {
      send_close();
      return false;
    }
    batch_.clear();
    return true;
  }

  // A frame that overtakes nothing, written by the writer's owner while the writer was parked
  // on an empty outbox (see queue()); from here on the writer carries on as after any write,
  // within this call when the frame went out within it.
  void write_now(hub::Frame frame) {
    batch_.clear();
    batch_.push_back(hub::OutboxItem::text(std::move(frame)));
    if (write_front() && written_inline()) writer_next();
  }

  void written(beast::error_code ec) {
    if (ec) {
      end_writer();
      return;
    }
    if (batch_.back().is_close()) {
      send_close();
      return;
    }
    batch_.clear();
    // A writer kept busy by a stream of frames (many members signing in) may not park for a
    // long time, and batch storage kept that long ends up among what the new connections keep,
    // holes once it is freed.
    trim_batch();
    writer_next();
  }

  // Keeps the batch's storage only while it is a few items' room.
  void trim_batch() {
    if (batch_.capacity() > 4) std::vector<hub::OutboxItem>().swap(batch_);
  }

  void send_close() {
    const hub::CloseRequest* close = batch_.back().close_request();
    ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(close->code), close->reason),
                     [self = this->shared_from_this()](beast::error_code) { self->end_writer(); });
  }

  void end_writer() {
    rx_.close();  // what is still queued is dropped; later sends find the outbox closed
    batch_.clear();
    writer_running_ = false;
    notify();
  }

  // ---- disconnect ----

  asio::awaitable<void> disconnect(OpContext& ctx) {
    // The registry keeps a sender of its own until the connection is unregistered below: the
    // seal tells the writer that nothing more will come, so it sends what is queued and ends
    // instead of waiting out its grace period.
    tx_.seal();
    tx_.reset();
    const auto deadline = Clock::now() + options_.writer_grace;
    while (writer_running_) {
      if (co_await wait_until(deadline)) break;
    }
    // A writer still busy after its grace period (a client that stopped reading) is cut off
    // here, so it cannot live on outside the connection limits once the connection is gone.
    if (writer_running_) close_socket();

    const hub::Unregistered outcome = state_->hub.unregister_connection(ctx.conn_id);
    // A seat bound to this connection waits for its user a while before it is released.
    voice::unbind_voice_seat(state_, ctx.user_id, ctx.conn_id, ctx.executor);
    if (outcome == hub::Unregistered::LastConnection) broadcast_presence(*state_, ctx.user_id);
    log::debug(kTarget, "disconnected", {{"user", ctx.user_name}, {"conn_id", ctx.conn_id}});
  }

  // Ends whatever still runs on the stream and waits for it, so the caller gets its stream
  // back with nothing pending on it.
  asio::awaitable<void> finish() {
    finishing_ = true;
    close_socket();
    if (close_wait_pending_) close_wait_cancel_.emit(asio::cancellation_type::all);
    watchdog_.cancel();
    deadline_timer_.cancel();
    while (read_pending_ || writer_running_ || close_wait_pending_ || watchdog_pending_ || deadline_waits_ > 0) {
      co_await wait_until(Clock::time_point::max());
    }
    // The last wake-up may have come inside a read's completion (resume_here); the stream is
    // destroyed next, so its handler is left first.
    co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    finished_ = true;
    ws_.reset();
  }

  const std::shared_ptr<AppState> state_;
  Stream& stream_;
  const asio::ip::address addr_;
  const GatewayOptions options_;
  const Dispatcher& dispatcher_;
  // Writes pass through a layer that the writer corks while it drains a batch.
  std::optional<websocket::stream<Corked<Stream&>>> ws_;
  // Until the handshake.
  std::unique_ptr<beast::http::request<beast::http::string_body>> upgrade_request_;
  MessageBuffer rd_buf_;
  // The operations' context, from the registration on.
  std::optional<OpContext> ctx_;
  // The session's wait, until notify(). Only ever emplaced and moved from: Boost 1.81's move
  // assignment of any_completion_handler wraps the handler in itself without end.
  std::optional<asio::any_completion_handler<void()>> parked_;
  asio::steady_timer deadline_timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the wait in force
  int deadline_waits_ = 0;                                   // deadline timer waits under way
  asio::steady_timer watchdog_;

  hub::OutboxSender tx_;
  std::shared_ptr<hub::CloseSignal> signal_;
  // The writer's state.
  hub::OutboxReceiver rx_;
  std::vector<hub::OutboxItem> batch_;  // taken from the outbox, held until written
  asio::cancellation_signal close_wait_cancel_;

  bool read_pending_ = false;
  bool read_done_ = false;
  bool read_binary_ = false;
  beast::error_code read_ec_;
  bool control_seen_ = false;
  bool close_raised_ = false;
  bool close_wait_pending_ = false;
  bool writer_running_ = false;
  bool watchdog_pending_ = false;
  bool finished_ = false;
  bool finishing_ = false;
};

}  // namespace

// Not a coroutine: the session (with its copy of the options) is made here and its task is
// the connection's one frame from here on.
template <class Stream>
asio::awaitable<void> run_gateway_session(std::shared_ptr<AppState> state, Stream& stream,
                                          beast::http::request<beast::http::string_body> req, asio::ip::address addr,
                                          const GatewayOptions& options) {
  auto session = std::make_shared<Session<Stream>>(std::move(state), stream, addr, options);
  session->with_request(std::move(req));
  return Session<Stream>::run(std::move(session));
}

template asio::awaitable<void> run_gateway_session<beast::tcp_stream>(std::shared_ptr<AppState>, beast::tcp_stream&,
                                                                      beast::http::request<beast::http::string_body>,
                                                                      asio::ip::address, const GatewayOptions&);
template asio::awaitable<void> run_gateway_session<net::TlsStream>(std::shared_ptr<AppState>, net::TlsStream&,
                                                                   beast::http::request<beast::http::string_body>,
                                                                   asio::ip::address, const GatewayOptions&);

}  // namespace korvo::ws
