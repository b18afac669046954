#pragma once
// A stream layer that gathers writes, put under a WebSocket stream so that a writer with many
// frames queued sends them in one socket write instead of one write per frame.
//
// Beast's websocket stream writes one message per operation and writes on its own as well
// (the pong to a ping, the reply to a close), so frames cannot be gathered above it: bytes
// written beside Beast could interleave with its own. Below it, every byte Beast produces
// passes through here in the order Beast produced it:
//   - uncorked and idle, a write goes straight to the next layer, without a copy;
//   - corked, or while a gathered write is under way, a write's bytes are appended to the
//     pending buffer and the write completes at once;
//   - async_flush uncorks and sends the pending bytes, then whatever was appended meanwhile,
//     one write at a time, so writes never overlap;
//   - async_write_text frames one whole text message itself, as append_text_frame does, and
//     is a write of this layer like any other: uncorked and idle, header and payload go to the
//     next layer in one write without a copy; otherwise the frame is appended and flushed. A
//     lone frame thus costs no websocket write operation, and Beast's own writes still queue
//     behind it here, in the order they were made;
//   - write_text_now is async_write_text without an operation where the next layer allows it:
//     uncorked and idle over a TLS stream that can write at once, the frame is encrypted and
//     offered to the socket inside the call, and only what the socket does not take becomes a
//     write of this layer.
// A failed write fails the flush and every later write. Teardown sends what is pending first,
// so a close reply appended during a gathered write still goes out ahead of the shutdown.
//
// All of it runs on the stream's executor, which must be a strand (the websocket stream and
// the writer share it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace korvo::ws {

template <class NextLayer>
class Corked {
 public:
  using next_layer_type = std::remove_reference_t<NextLayer>;
  using executor_type = typename next_layer_type::executor_type;

  template <class... Args>
  explicit Corked(Args&&... args) : next_(std::forward<Args>(args)...) {}
  // Operations under way hold `this`.
  Corked(const Corked&) = delete;
  Corked& operator=(const Corked&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) { start_write(std::move(handler), b); }, token, buffers);
  }

  // From here on writes are gathered until the next flush.
  void cork() { corked_ = true; }
  bool corked() const { return corked_; }
  // Appends one complete, unmasked text frame carrying `payload` while corked, as Beast would
  // write it for a whole message with fragmentation and compression off (the server's
  // settings). A queued frame costs a header and a copy instead of a write operation of its
  // own. Only while the websocket stream is open: once it has sent a close frame, nothing may
  // follow it.
  void append_text_frame(std::string_view payload) {
    unsigned char head[kMaxHead];
    const std::size_t head_len = text_frame_head(payload.size(), head);
    pending_.insert(pending_.end(), head, head + head_len);
    pending_.insert(pending_.end(), payload.begin(), payload.end());
  }

  // Writes one complete text frame carrying `payload`, framed as append_text_frame frames it
  // and under the same rule (only while the websocket stream is open). The payload must stay
  // valid until the completion. Completes once the frame (and whatever was appended after it
  // meanwhile) has been handed to the next layer, or with the first error.
  template <class Token>
  auto async_write_text(std::string_view payload, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, std::string_view p) { start_write_text(std::move(handler), p); }, token, payload);
  }
  // Writes one text frame as async_write_text does, but inside this call when the next layer
  // can take it at once (a TLS stream with writes untimed, see TlsStream::write_now): then it
  // returns true, the frame is on its way and `handler` is dropped uncalled, so the caller goes
  // on inline. Otherwise it returns false and the write goes on and completes as
  // async_write_text's, through `handler`, never inside this call.
  template <class Handler>
  bool write_text_now(std::string_view payload, Handler&& handler) {
    if constexpr (requires(next_layer_type& s, const std::array<boost::asio::const_buffer, 2>& b, std::size_t& n,
                           boost::system::error_code& ec) { s.write_now(b, n, ec); }) {
      if (!error_ && !corked_ && !busy_ && pending_.empty()) {
        head_len_ = text_frame_head(payload.size(), head_);
        const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head_, head_len_),
                                                               boost::asio::buffer(payload)};
        std::size_t consumed = 0;
        boost::system::error_code ec;
        using Immediate = typename next_layer_type::Immediate;
        switch (next_.write_now(buffers, consumed, ec)) {
          case Immediate::Sent:
            return true;
          case Immediate::Failed:
            fail(ec);
            complete_later(std::forward<Handler>(handler), ec);
            return false;
          case Immediate::Pending: {
            // The socket did not take it all: the rest goes out as a write of this layer, which
            // later writes queue behind.
            boost::beast::buffers_suffix<std::array<boost::asio::const_buffer, 2>> rest(buffers);
            rest.consume(consumed);
            write_through(std::forward<Handler>(handler), rest);
            return false;
          }
          case Immediate::Unavailable:
            break;
        }
      }
    }
    async_write_text(payload, std::forward<Handler>(handler));
    return false;
  }

  // Bytes gathered and not yet handed to the next layer.
  std::size_t pending_bytes() const { return pending_.size(); }

  // Uncorks and sends everything gathered, including what is appended while it is sent.
  // Completes once nothing is pending and no write is under way, or with the first error.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_flush(std::move(handler)); }, token);
  }

 private:
  using FlushHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  // A buffer that grew past this is given back once it is sent, so an idle connection holds
  // nothing here: a busy writer flushes a batch every few milliseconds, and kilobytes kept for
  // the next one on each of thousands of connections would cost more than the allocation.
  static constexpr std::size_t kKeepCapacity = 512;
  static constexpr std::size_t kMaxHead = 10;

  // The header Beast writes for a whole unmasked text message of n bytes (FIN, text, the
  // shortest length form); returns its length.
  static std::size_t text_frame_head(std::size_t n, unsigned char* head) {
    head[0] = 0x81;  // FIN, text
    if (n < 126) {
      head[1] = static_cast<unsigned char>(n);
      return 2;
    }
    if (n <= 0xFFFF) {
      head[1] = 126;
      head[2] = static_cast<unsigned char>(n >> 8);
      head[3] = static_cast<unsigned char>(n);
      return 4;
    }
    head[1] = 127;
    for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
    return 10;
  }

  template <class Handler>
  void start_write_text(Handler handler, std::string_view payload) {
    if (error_) {
      complete_later(std::move(handler), error_);
      return;
    }
    if (corked_ || busy_ || !pending_.empty()) {
      // Behind a write under way (or gathered bytes): queued in order like any other write.
      append_text_frame(payload);
      start_flush(FlushHandler(std::move(handler)));
      return;
    }
    head_len_ = text_frame_head(payload.size(), head_);
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(head_, head_len_),
                                                           boost::asio::buffer(payload)};
    write_through(std::move(handler), buffers);
  }

  // Hands `buffers` whole to the next layer as this layer's write under way; the handler gets
  // the outcome once it is done.
  template <class Handler, class ConstBuffers>
  void write_through(Handler handler, const ConstBuffers& buffers) {
    busy_ = true;
    auto ex = boost::asio::get_associated_executor(handler, get_executor());
    boost::asio::async_write(
        next_, buffers,
        boost::asio::bind_executor(ex, [this, h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
          busy_ = false;
          if (ec) {
            fail(ec);
          } else {
            continue_or_settle();
          }
          std::move(h)(ec);
        }));
  }

  template <class Handler, class ConstBuffers>
  void start_write(Handler handler, const ConstBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    if (error_) {
      complete_later(std::move(handler), error_, std::size_t{0});
      return;
    }
    if (corked_ || busy_ || !pending_.empty()) {
      const std::size_t at = pending_.size();
      pending_.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + at, n), buffers);
      complete_later(std::move(handler), boost::system::error_code{}, n);
      if (!corked_ && !busy_) start_send();
      return;
    }
    // Nothing gathered and nothing under way: straight through.
    busy_ = true;
    auto ex = boost::asio::get_associated_executor(handler, get_executor());
    next_.async_write_some(
        buffers, boost::asio::bind_executor(ex, [this, h = std::move(handler)](boost::system::error_code ec,
                                                                               std::size_t written) mutable {
          busy_ = false;
          if (ec) {
            fail(ec);
          } else {
            continue_or_settle();
          }
          std::move(h)(ec, written);
        }));
  }

  void start_flush(FlushHandler handler) {
    corked_ = false;
    if (error_) {
      complete_later(std::move(handler), error_);
      return;
    }
    if (!busy_ && pending_.empty()) {
      complete_later(std::move(handler), boost::system::error_code{});
      return;
    }
    waiters_.push_back(std::move(handler));
    if (!busy_) start_send();
  }

  // Sends the pending bytes as one write; what is appended meanwhile waits for the next.
  void start_send() {
    busy_ = true;
    sending_.swap(pending_);
    boost::asio::async_write(next_, boost::asio::buffer(sending_),
                             boost::asio::bind_executor(get_executor(), [this](boost::system::error_code ec, std::size_t) {
                               busy_ = false;
                               if (sending_.capacity() > kKeepCapacity) {
                                 std::string().swap(sending_);
                               } else {
                                 sending_.clear();
                               }
                               if (ec) {
                                 fail(ec);
                               } else {
                                 continue_or_settle();
                               }
                             }));
  }

  void continue_or_settle() {
    if (!pending_.empty()) {
      if (!corked_) start_send();
      return;
    }
    if (pending_.capacity() > kKeepCapacity) std::string().swap(pending_);
    settle(boost::system::error_code{});
  }

  void fail(boost::system::error_code ec) {
    error_ = ec;
    std::string().swap(pending_);
    settle(ec);
  }

  void settle(boost::system::error_code ec) {
    std::vector<FlushHandler> waiters;
    waiters.swap(waiters_);
    for (auto& w : waiters) complete_later(std::move(w), ec);
  }

  // Completions never run inside the call that started the operation.
  template <class Handler, class... Args>
  void complete_later(Handler handler, Args... args) {
    boost::asio::post(get_executor(), boost::asio::append(std::move(handler), args...));
  }

  NextLayer next_;
  unsigned char head_[kMaxHead];  // the header of the frame async_write_text is writing
  std::size_t head_len_ = 0;
  std::string pending_;  // gathered, not yet handed to the next layer
  std::string sending_;  // the bytes of the write under way
  std::vector<FlushHandler> waiters_;
  boost::system::error_code error_;
  bool corked_ = false;
  bool busy_ = false;  // a write on the next layer is under way
};

// Found by Beast through argument-dependent look-up when it closes the connection: sends what
// is gathered, then tears the next layer down.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, Corked<NextLayer>& stream, TeardownHandler&& handler) {
  stream.async_flush([role, &stream, h = std::forward<TeardownHandler>(handler)](boost::system::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

template <class NextLayer>
void teardown(boost::beast::role_type role, Corked<NextLayer>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace korvo::ws
