#pragma once
// The server side of TLS over a tcp_stream. Ciphertext lives in buffers of this stream only
// while a read or a write is under way: an idle connection waits for its next bytes with the
// caller's own read buffer as the socket's target and holds no ciphertext at all (Asio's
// ssl::stream keeps two fixed 17 KiB buffers for the whole connection). OpenSSL runs with
// SSL_MODE_RELEASE_BUFFERS, so its record buffers go too. A write of many buffers is
// encrypted into full records and handed to the socket in one write of up to kWriteChunk.
//
// Usable wherever Beast expects an AsyncStream: HTTP/1.1 and HTTP/2 read and write through
// it, websocket::stream<TlsStream&> finds the teardown below by argument lookup, and
// beast::get_lowest_layer reaches the tcp_stream (its timeouts apply to every socket
// operation; with them off, set_writes_untimed lets writes go to the socket directly). At
// most one read-side (read, handshake) and one write-side (write, shutdown) operation may be
// outstanding at a time, all on the stream's executor (a strand): the two
// share the socket, whoever needs bytes in or out waits for the other's socket operation
// instead of starting a second one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace korvo::net {

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using lowest_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // The most plaintext one write_some encrypts before it hands the ciphertext to the socket.
  static constexpr std::size_t kWriteChunk = 64 * 1024;

  TlsStream(boost::beast::tcp_stream next, boost::asio::ssl::context& ctx);
  ~TlsStream();
  // OpenSSL's BIO points at this object.
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_; }
  SSL* native_handle() noexcept { return ssl_; }

  // While on, the caller keeps the tcp_stream's timeouts off (expires_never): a write then
  // offers its ciphertext to the socket at once, without waiting, and only what the socket does
  // not take goes through a tcp_stream operation. A write the socket takes whole costs no socket
  // operation and no trip through the scheduler. Turn it off before a timeout is armed again:
  // a timeout that has run out fails the next tcp_stream operation, and a write that went
  // straight to the socket would pass it.
  void set_writes_untimed(bool on) noexcept { writes_untimed_ = on; }

  // What write_now did.
  enum class Immediate : std::uint8_t {
    Unavailable,  // nothing: the stream cannot write at once right now
    Sent,         // all of it encrypted, and all of the ciphertext taken by the socket
    Pending,      // `consumed` bytes encrypted, and something left over (ciphertext the socket did
                  // not take, or a record that waits for the peer): the next write-side operation
                  // sends it first, so the caller goes on with one, for the rest of its buffers
                  // (possibly none), and waits for it
    Failed,       // encryption failed
  };

  // A write without an operation: with writes untimed, no write-side operation under way and
  // nothing left over from an earlier write_now, encrypts up to kWriteChunk bytes and offers
  // the ciphertext to the socket at once, all inside this call. A writer whose socket keeps up
  // (most of them, most of the time) thus costs no composed operation and no trip through the
  // scheduler per write; it carries on inline after Sent and goes the asynchronous way
  // otherwise. The same bytes reach the socket, in the same order, as through async_write_some.
  template <class ConstBuffers>
  Immediate write_now(const ConstBuffers& buffers, std::size_t& consumed, boost::system::error_code& ec) {
    consumed = 0;
    ec = {};
    if (!writes_untimed_ || writing_ || write_error_ || write_left_over()) return Immediate::Unavailable;
    const std::size_t size = boost::asio::buffer_size(buffers);
    if (size == 0 || size > kWriteChunk) return Immediate::Unavailable;
    WriteAction<ConstBuffers> action{buffers};
    const Want w = action.step(*this, ec);
    consumed = action.n;
    if (w == Want::Failed) {
      release_idle();
      return Immediate::Failed;
    }
    const bool all_sent = offer_produced();
    return w == Want::Done && all_sent ? Immediate::Sent : Immediate::Pending;
  }

  // Bytes of ciphertext buffer this stream holds right now (received and not yet decrypted,
  // or encrypted and not yet written, with the capacity around them).
  std::size_t buffered_capacity() const noexcept { return in_.cap + out_.cap + sending_.cap; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op<HandshakeAction>(*this, HandshakeAction{type}), token, next_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<ReadAction>(*this, ReadAction{first}), token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Op<WriteAction<ConstBuffers>>(*this, WriteAction<ConstBuffers>{buffers}), token, next_);
  }

  // Sends close_notify and waits for the peer's. A transport that ends without it gives
  // ssl::error::stream_truncated, as with Asio's stream.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(Op<ShutdownAction>(*this, {}), token,
                                                                               next_);
  }

 private:
  // A ciphertext buffer: [head, tail) holds data, cap is 0 while nothing is allocated.
  struct CipherBuf {
    unsigned char* data = nullptr;
    std::size_t cap = 0;
    std::size_t head = 0;
    std::size_t tail = 0;
    std::size_t size() const { return tail - head; }
  };

  enum class Want { Done, Input, Failed };

  // One SSL call (or a run of them) and what it needs next. `n` is the plaintext moved.
  Want do_handshake(boost::asio::ssl::stream_base::handshake_type type, boost::system::error_code& ec);
  Want do_read(boost::asio::mutable_buffer dst, std::size_t& n, boost::system::error_code& ec);
  Want do_write(const void* data, std::size_t size, boost::system::error_code& ec);
  Want do_shutdown(boost::system::error_code& ec);

  // Encrypts plaintext given in pieces: full records go straight to SSL_write, smaller
  // pieces are gathered into records of their own first. write_end encrypts what is left.
  Want write_piece(const void* data, std::size_t size, std::size_t& used, boost::system::error_code& ec);
  Want write_end(boost::system::error_code& ec);
  void write_retry_keep();  // keeps the gathered record of a write that must wait for input
  void reserve_out(std::size_t plaintext);

  // The BIO's side.
  friend struct TlsBio;
  int bio_read(char* out, int len);
  void bio_write(const char* data, int len);

  // Socket reads land in the caller's buffer when nothing is buffered (then copied to in_),
  // else in in_'s free space.
  boost::asio::mutable_buffer in_space();
  void in_commit(std::size_t n);
  void in_append(const void* data, std::size_t n);
  boost::asio::const_buffer start_sending();
  // Something of a write_now is still to go: the next write-side operation sends it first.
  bool write_left_over() const noexcept { return retry_.data != nullptr || out_.size() > 0; }
  // write_now's send: offers what is produced to the socket without waiting; true when all of
  // it went, otherwise the rest stays in out_ for the next write-side operation.
  bool offer_produced();
  // Hands `out` (from start_sending) to the socket without waiting: true when all of it went;
  // otherwise `out` is left with what the socket did not take.
  bool send_now(boost::asio::const_buffer& out);
  void sent(std::size_t n);
  void release_idle();
  boost::system::error_code map_eof(boost::system::error_code ec) const;
  boost::asio::steady_timer& read_waiters();
  boost::asio::steady_timer& write_waiters();

  struct HandshakeAction {
    boost::asio::ssl::stream_base::handshake_type type;
    Want step(TlsStream& s, boost::system::error_code& ec) { return s.do_handshake(type, ec); }
    boost::asio::mutable_buffer user_buffer() const { return {}; }
    bool empty(const TlsStream&) const { return false; }
  };

  struct ShutdownAction {
    Want step(TlsStream& s, boost::system::error_code& ec) { return s.do_shutdown(ec); }
    boost::asio::mutable_buffer user_buffer() const { return {}; }
    bool empty(const TlsStream&) const { return false; }
  };

  struct ReadAction {
    boost::asio::mutable_buffer dst;
    std::size_t n = 0;
    Want step(TlsStream& s, boost::system::error_code& ec) { return s.do_read(dst, n, ec); }
    boost::asio::mutable_buffer user_buffer() const { return dst; }
    bool empty(const TlsStream&) const { return dst.size() == 0; }
  };

  template <class ConstBuffers>
  struct WriteAction {
    ConstBuffers buffers;
    std::size_t n = 0;  // plaintext handed to OpenSSL (or kept for its retry) so far
    bool retrying = false;
    // Ciphertext produced before this operation and not yet sent (what a write_now left over)
    // goes out ahead of the operation's own.
    static constexpr bool kSendsLeftOver = true;

    Want step(TlsStream& s, boost::system::error_code& ec) {
      if (retrying || s.retry_.data != nullptr) {
        // OpenSSL asked for input in the middle of a record (of this operation, or of a
        // write_now before it): that record again.
        Want w = s.write_end(ec);
        if (w != Want::Done) return w;
        retrying = false;
      }
      boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
      rest.consume(n);
      s.reserve_out(std::min(boost::asio::buffer_size(rest), kWriteChunk - n));
      Want w = Want::Done;
      for (auto it = rest.begin(); it != rest.end() && n < kWriteChunk && w == Want::Done; ++it) {
        boost::asio::const_buffer b(*it);
        std::size_t used = 0;
        w = s.write_piece(b.data(), std::min(b.size(), kWriteChunk - n), used, ec);
        n += used;
      }
      if (w == Want::Done) w = s.write_end(ec);
      if (w == Want::Input) {
        retrying = true;
        s.write_retry_keep();
      }
      return w;
    }
    boost::asio::mutable_buffer user_buffer() const { return {}; }
    bool empty(const TlsStream& s) const { return boost::asio::buffer_size(buffers) == 0 && !s.write_left_over(); }
  };

  // The one composed operation: run the action; send what it produced; read when it needs
  // input; again until it is done or fails.
  template <class Action>
  struct Op {
    enum class Phase { Start, ReadUser, ReadIn, ReadWaited, Written, WriteWaited, Complete };
    TlsStream& s;
    Action action;
    Phase phase = Phase::Start;
    Want want = Want::Done;
    boost::system::error_code result;
    std::uint64_t target = 0;
    bool async = false;
    boost::asio::mutable_buffer read_to;

    Op(TlsStream& stream, Action a) : s(stream), action(std::move(a)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (phase) {
        case Phase::Start:
          if (action.empty(s)) return finish(self, {});
          break;
        case Phase::Complete:
          return complete(self);
        case Phase::ReadUser:
        case Phase::ReadIn:
          s.reading_ = false;
          s.reading_in_ = false;
          if (n > 0) {
            if (phase == Phase::ReadUser) {
              s.in_append(read_to.data(), n);
            } else {
              s.in_commit(n);
            }
          }
          if (s.read_waiters_) s.read_waiters_->cancel();
          if (ec) {
            s.release_idle();
            return finish(self, s.map_eof(ec));
          }
          break;
        case Phase::ReadWaited:
          break;
        case Phase::Written:
          s.writing_ = false;
          s.sent(n);
          if (ec && !s.write_error_) s.write_error_ = ec;
          if (s.write_waiters_) s.write_waiters_->cancel();
          [[fallthrough]];
        case Phase::WriteWaited:
          if (s.sent_ >= target) return next(self);
          // What this operation produced did not reach the socket.
          if (s.write_error_) return finish(self, result ? result : s.write_error_);
          return flush(self);
      }
      // Run the SSL call.
      const std::uint64_t before = s.produced_;
      want = action.step(s, result);
      s.release_idle();
      bool left_over = false;
      if constexpr (requires { Action::kSendsLeftOver; }) left_over = s.sent_ < s.produced_;
      if (s.produced_ != before || left_over) {
        target = s.produced_;
        return flush(self);
      }
      next(self);
    }

   private:
    template <class Self>
    void next(Self& self) {
      switch (want) {
        case Want::Done:
        case Want::Failed:
          return finish(self, result);
        case Want::Input:
          return read(self);
      }
    }

    template <class Self>
    void flush(Self& self) {
      if (s.write_error_) return finish(self, result ? result : s.write_error_);
      if (s.writing_) {
        async = true;
        phase = Phase::WriteWaited;
        return s.write_waiters().async_wait(std::move(self));
      }
      boost::asio::const_buffer out = s.start_sending();
      // Everything produced so far went out at once: on as after a write (finish posts the
      // completion if nothing was waited for).
      if (s.writes_untimed_ && s.send_now(out)) return next(self);
      async = true;
      s.writing_ = true;
      phase = Phase::Written;
      boost::asio::async_write(s.next_, out, std::move(self));
    }

    template <class Self>
    void read(Self& self) {
      async = true;
      if (s.reading_) {
        phase = Phase::ReadWaited;
        return s.read_waiters().async_wait(std::move(self));
      }
      s.reading_ = true;
      boost::asio::mutable_buffer user = action.user_buffer();
      // With nothing buffered the wait for the peer's next bytes needs no buffer of ours: the
      // caller's takes the first bytes (copied to in_ before OpenSSL reads them, since the
      // plaintext goes to the same place).
      if (s.in_.size() == 0 && user.size() > 0) {
        phase = Phase::ReadUser;
        read_to = user;
      } else {
        phase = Phase::ReadIn;
        read_to = s.in_space();
        s.reading_in_ = true;
      }
      s.next_.async_read_some(read_to, std::move(self));
    }

    template <class Self>
    void finish(Self& self, boost::system::error_code ec) {
      result = ec;
      if (!async) {
        // Completed without waiting: the handler must not run inside the initiating call.
        async = true;
        phase = Phase::Complete;
        return boost::asio::post(s.next_.get_executor(), std::move(self));
      }
      complete(self);
    }

    template <class Self>
    void complete(Self& self) {
      if constexpr (requires(Action& a) { a.n; }) {
        self.complete(result, result ? std::size_t(0) : action.n);
      } else {
        self.complete(result);
      }
    }
  };

  boost::beast::tcp_stream next_;
  SSL* ssl_ = nullptr;
  CipherBuf in_;       // received ciphertext OpenSSL has not taken yet
  CipherBuf out_;      // ciphertext OpenSSL produced, not yet handed to the socket
  CipherBuf sending_;  // ciphertext of the socket write under way
  CipherBuf retry_;    // plaintext of a record that must be written again (see write_retry_keep)
  std::size_t gathered_ = 0;  // plaintext gathered in the thread's scratch record
  std::uint64_t produced_ = 0;  // ciphertext bytes produced so far
  std::uint64_t sent_ = 0;      // of which written to the socket
  bool reading_ = false;     // a socket read is under way
  bool reading_in_ = false;  // ... into in_
  bool writing_ = false;     // a socket write is under way
  bool role_set_ = false;
  bool writes_untimed_ = false;
  boost::system::error_code write_error_;
  std::unique_ptr<boost::asio::steady_timer> read_waiters_;
  std::unique_ptr<boost::asio::steady_timer> write_waiters_;
};

// The WebSocket closing handshake's last step over TLS: close_notify both ways, then the TCP
// teardown.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

namespace detail {
struct TlsTeardownOp {
  TlsStream& s;
  boost::beast::role_type role;
  int state = 0;
  boost::system::error_code first;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    switch (state) {
      case 0:
        state = 1;
        return s.async_shutdown(std::move(self));
      case 1: {
        first = ec;
        state = 2;
        using boost::beast::websocket::async_teardown;
        return async_teardown(role, s.next_layer(), std::move(self));
      }
      default:
        self.complete(first ? first : ec);
    }
  }
};
}  // namespace detail

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::system::error_code)>(
      detail::TlsTeardownOp{stream, role, 0, {}}, handler, stream.next_layer());
}

}  // namespace korvo::net
