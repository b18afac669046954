#include "net/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <boost/asio/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace korvo::net {

namespace asio = boost::asio;

namespace {

// The largest plaintext of one TLS record.
constexpr std::size_t kRecord = 16 * 1024;
// A received record with its header and the largest expansion, with room to spare.
constexpr std::size_t kInCap = 18 * 1024;
// Room kept free for one socket read into in_.
constexpr std::size_t kInMinRead = 4 * 1024;
// The first buffer for ciphertext nobody reserved room for (handshake flights, alerts).
constexpr std::size_t kOutFirst = 4 * 1024;
// Ciphertext per record beyond its plaintext: header, tag, padding and type, rounded up.
constexpr std::size_t kRecordOverhead = 64;

// Plaintext gathered into full records before SSL_write: a write of many small buffers
// (a WebSocket frame header and its payload, several queued frames) becomes a few full
// records instead of one record per buffer. Filled and emptied within one step, never
// across a wait, so one per thread serves every stream on it.
thread_local unsigned char t_scratch[kRecord];

}  // namespace

// OpenSSL's view of the stream: reads take from in_, writes append to out_ and never block.
struct TlsBio {
  static TlsStream* of(BIO* b) { return static_cast<TlsStream*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    of(b)->bio_write(data, len);
    return len;
  }

  static int read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    int n = of(b)->bio_read(out, len);
    if (n == 0) {
      BIO_set_retry_read(b);
      return -1;
    }
    return n;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
      case BIO_CTRL_DUP:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(of(b)->in_.size());
      case BIO_CTRL_WPENDING:
        return static_cast<long>(of(b)->out_.size());
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvo tls stream");
      if (meth == nullptr) throw std::bad_alloc();
      BIO_meth_set_write(meth, &TlsBio::write);
      BIO_meth_set_read(meth, &TlsBio::read);
      BIO_meth_set_ctrl(meth, &TlsBio::ctrl);
      BIO_meth_set_create(meth, &TlsBio::create);
      return meth;
    }();
    return m;
  }
};

namespace {

void allocate(unsigned char*& data, std::size_t& cap, std::size_t want) {
  auto* p = static_cast<unsigned char*>(std::malloc(want));
  if (p == nullptr) throw std::bad_alloc();
  data = p;
  cap = want;
}

// Makes room for `more` bytes after tail: moves the data to the front or grows.
template <class Buf>
void make_room(Buf& b, std::size_t more, std::size_t first_cap) {
  if (b.data == nullptr) {
    allocate(b.data, b.cap, std::max(more, first_cap));
    b.head = b.tail = 0;
    return;
  }
  if (b.cap - b.tail >= more) return;
  if (b.head > 0) {
    std::memmove(b.data, b.data + b.head, b.size());
    b.tail -= b.head;
    b.head = 0;
    if (b.cap - b.tail >= more) return;
  }
  std::size_t cap = std::max(b.cap * 2, b.tail + more);
  auto* p = static_cast<unsigned char*>(std::realloc(b.data, cap));
  if (p == nullptr) throw std::bad_alloc();
  b.data = p;
  b.cap = cap;
}

template <class Buf>
void release(Buf& b) {
  std::free(b.data);
  b = Buf{};
}

}  // namespace

TlsStream::TlsStream(boost::beast::tcp_stream next, asio::ssl::context& ctx) : next_(std::move(next)) {
  ssl_ = SSL_new(ctx.native_handle());
  if (ssl_ == nullptr) {
    throw boost::system::system_error(boost::system::error_code(static_cast<int>(ERR_get_error()),
                                                                asio::error::get_ssl_category()),
                                      "SSL_new");
  }
  // Records are written whole (the BIO never refuses), and a record that has to wait for
  // input is written again from another buffer (write_retry_keep).
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  BIO* bio = BIO_new(TlsBio::method());
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  release(in_);
  release(out_);
  release(sending_);
  release(retry_);
}

namespace {

// What an SSL call's result asks for; the mapping Asio's engine uses.
enum class Outcome { Done, Input, Failed };

Outcome outcome(SSL* ssl, int ret, boost::system::error_code& ec) {
  const int err = SSL_get_error(ssl, ret);
  const unsigned long sys = ERR_get_error();
  switch (err) {
    case SSL_ERROR_NONE:
      ec = {};
      return Outcome::Done;
    case SSL_ERROR_WANT_READ:
      ec = {};
      return Outcome::Input;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return Outcome::Failed;
    case SSL_ERROR_SSL:
      ec = boost::system::error_code(static_cast<int>(sys), asio::error::get_ssl_category());
      return Outcome::Failed;
    case SSL_ERROR_SYSCALL:
      ec = sys == 0 ? boost::system::error_code(asio::ssl::error::unspecified_system_error)
                    : boost::system::error_code(static_cast<int>(sys), asio::error::get_ssl_category());
      return Outcome::Failed;
    default:
      ec = asio::ssl::error::unexpected_result;
      return Outcome::Failed;
  }
}

}  // namespace

#define KORVO_WANT(o) (o == Outcome::Done ? Want::Done : o == Outcome::Input ? Want::Input : Want::Failed)

TlsStream::Want TlsStream::do_handshake(asio::ssl::stream_base::handshake_type type, boost::system::error_code& ec) {
  if (!role_set_) {
    role_set_ = true;
    if (type == asio::ssl::stream_base::server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  const Outcome o = outcome(ssl_, r, ec);
  return KORVO_WANT(o);
}

TlsStream::Want TlsStream::do_read(asio::mutable_buffer dst, std::size_t& n, boost::system::error_code& ec) {
  ERR_clear_error();
  std::size_t got = 0;
  const int r = SSL_read_ex(ssl_, dst.data(), dst.size(), &got);
  if (r == 1) {
    n = got;
    ec = {};
    return Want::Done;
  }
  const Outcome o = outcome(ssl_, r, ec);
  return KORVO_WANT(o);
}

TlsStream::Want TlsStream::do_shutdown(boost::system::error_code& ec) {
  ERR_clear_error();
  int r = SSL_shutdown(ssl_);
  if (r == 0) r = SSL_shutdown(ssl_);
  if (r == 1) {
    ec = {};
    return Want::Done;
  }
  const Outcome o = outcome(ssl_, r, ec);
  return KORVO_WANT(o);
}

TlsStream::Want TlsStream::write_piece(const void* data, std::size_t size, std::size_t& used,
                                       boost::system::error_code& ec) {
  const auto* p = static_cast<const unsigned char*>(data);
  used = 0;
  while (used < size) {
    const std::size_t c = std::min(size - used, kRecord - gathered_);
    std::memcpy(t_scratch + gathered_, p + used, c);
    gathered_ += c;
    used += c;
    if (gathered_ == kRecord) {
      Want w = write_end(ec);
      if (w != Want::Done) return w;
    }
  }
  return Want::Done;
}

TlsStream::Want TlsStream::write_end(boost::system::error_code& ec) {
  const unsigned char* src = retry_.data != nullptr ? retry_.data + retry_.head : t_scratch;
  const std::size_t len = retry_.data != nullptr ? retry_.size() : gathered_;
  if (len == 0) return Want::Done;
  ERR_clear_error();
  std::size_t written = 0;
  const int r = SSL_write_ex(ssl_, src, len, &written);
  Outcome o = r == 1 ? Outcome::Done : outcome(ssl_, r, ec);
  if (o == Outcome::Input) return Want::Input;  // the caller keeps the record (write_retry_keep)
  gathered_ = 0;
  release(retry_);
  if (o == Outcome::Done) ec = {};
  return KORVO_WANT(o);
}

void TlsStream::write_retry_keep() {
  if (retry_.data == nullptr && gathered_ > 0) {
    allocate(retry_.data, retry_.cap, gathered_);
    std::memcpy(retry_.data, t_scratch, gathered_);
    retry_.head = 0;
    retry_.tail = gathered_;
  }
  gathered_ = 0;
}

#undef KORVO_WANT

void TlsStream::reserve_out(std::size_t plaintext) {
  if (plaintext == 0) return;
  make_room(out_, plaintext + (plaintext / kRecord + 1) * kRecordOverhead, 0);
}

int TlsStream::bio_read(char* out, int len) {
  const std::size_t n = std::min(in_.size(), static_cast<std::size_t>(len));
  if (n == 0) return 0;
  std::memcpy(out, in_.data + in_.head, n);
  in_.head += n;
  if (in_.head == in_.tail) in_.head = in_.tail = 0;
  return static_cast<int>(n);
}

void TlsStream::bio_write(const char* data, int len) {
  const auto n = static_cast<std::size_t>(len);
  make_room(out_, n, kOutFirst);
  std::memcpy(out_.data + out_.tail, data, n);
  out_.tail += n;
  produced_ += n;
}

asio::mutable_buffer TlsStream::in_space() {
  // Room for the rest of the record under way, when its header is in.
  std::size_t want = kInMinRead;
  if (in_.size() >= 5) {
    const unsigned char* h = in_.data + in_.head;
    const std::size_t record = 5 + ((std::size_t{h[3]} << 8) | h[4]);
    if (record > in_.size()) want = std::max(want, record - in_.size());
  }
  make_room(in_, want, kInCap);
  return asio::buffer(in_.data + in_.tail, in_.cap - in_.tail);
}

void TlsStream::in_commit(std::size_t n) { in_.tail += n; }

void TlsStream::in_append(const void* data, std::size_t n) {
  // Usually whole small records that OpenSSL takes at once: no larger buffer than they need.
  make_room(in_, n, n);
  std::memcpy(in_.data + in_.tail, data, n);
  in_.tail += n;
}

asio::const_buffer TlsStream::start_sending() {
  sending_ = out_;
  out_ = CipherBuf{};
  return asio::buffer(sending_.data + sending_.head, sending_.size());
}

bool TlsStream::send_now(asio::const_buffer& out) {
  const int fd = next_.socket().native_handle();
  if (fd < 0) return false;
  // Never waits; an error is left to the socket operation that follows, which reports it.
  const ssize_t r = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (r <= 0) return false;
  const auto n = static_cast<std::size_t>(r);
  if (n == out.size()) {
    sent(n);
    return true;
  }
  sent_ += n;
  out += n;
  return false;
}

bool TlsStream::offer_produced() {
  if (out_.size() == 0) {
    release_idle();
    return true;
  }
  asio::const_buffer out = start_sending();
  if (send_now(out)) {
    release_idle();
    return true;
  }
  // What the socket did not take goes back to out_, where the next write-side operation finds it.
  sending_.head = sending_.tail - out.size();
  out_ = sending_;
  sending_ = CipherBuf{};
  return false;
}

void TlsStream::sent(std::size_t n) {
  sent_ += n;
  release(sending_);
}

void TlsStream::release_idle() {
  if (in_.data != nullptr && in_.size() == 0 && !reading_in_) release(in_);
  if (out_.data != nullptr && out_.size() == 0) release(out_);
}

boost::system::error_code TlsStream::map_eof(boost::system::error_code ec) const {
  if (ec != asio::error::eof) return ec;
  // The peer ended the transport: clean only after its close_notify.
  if (out_.size() > 0 || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
    return asio::ssl::error::stream_truncated;
  }
  return ec;
}

asio::steady_timer& TlsStream::read_waiters() {
  if (!read_waiters_) read_waiters_ = std::make_unique<asio::steady_timer>(next_.get_executor(), asio::steady_timer::time_point::max());
  return *read_waiters_;
}

asio::steady_timer& TlsStream::write_waiters() {
  if (!write_waiters_) write_waiters_ = std::make_unique<asio::steady_timer>(next_.get_executor(), asio::steady_timer::time_point::max());
  return *write_waiters_;
}

void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec) {
  // No blocking close_notify exchange on a stream made for asynchronous use: the TCP
  // teardown alone.
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer().socket(), ec);
}

}  // namespace korvo::net
