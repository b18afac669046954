// The server's TLS stream against Asio's TLS client on loopback: data both ways at once
// while the client changes keys (with writes through the tcp_stream, straight to the socket,
// and within the call where the socket takes them), the three ways a client can end
// (close_notify, a bare TCP
// close, a close in the middle of a record), gathering of small buffers into full records,
// and an idle stream that holds no ciphertext after large messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <openssl/ssl.h>

#include "net/tls_stream.hpp"
#include "tls/tls.hpp"

namespace korvo::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::vector<unsigned char> pattern(std::size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 131 + seed + (i >> 12)) & 0xff);
  return v;
}

// A connected, handshaken pair on one io_context: our stream as the server, Asio's stream as
// the client.
class TlsPair {
 public:
  TlsPair() {
    auto material = tls::generate_self_signed(tls::certificate_names(""));
    if (!material) throw std::runtime_error(material.error());
    auto ctx = tls::make_server_context(*material);
    if (!ctx) throw std::runtime_error(ctx.error());
    server_ctx_ = *ctx;
    client_ctx_.set_verify_mode(ssl::verify_none);

    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket accepted(io_);
    client.emplace(io_, client_ctx_);
    acceptor.async_accept(accepted, [](boost::system::error_code) {});
    client->next_layer().async_connect(acceptor.local_endpoint(), [](boost::system::error_code) {});
    io_.run();
    io_.restart();
    server.emplace(boost::beast::tcp_stream(std::move(accepted)), *server_ctx_);

    boost::system::error_code sec = asio::error::would_block, cec = asio::error::would_block;
    server->async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) { sec = ec; });
    client->async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) { cec = ec; });
    run();
    if (sec || cec) throw std::runtime_error("handshake: " + sec.message() + " / " + cec.message());
  }

  // Runs until nothing is left to do (bounded, so that a hang fails instead of stalling).
  void run() {
    io_.restart();
    io_.run_for(30s);
    EXPECT_TRUE(io_.stopped()) << "operations still pending after 30 s";
  }
  // Runs until `done` holds (bounded likewise).
  void run_until(const std::function<bool()>& done) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    EXPECT_TRUE(done()) << "not done after 30 s";
  }
  // Runs what is ready without waiting for the socket.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  asio::io_context& io() { return io_; }

 private:
  // Declared ahead of the streams, so it outlives them: a socket deregisters itself from its
  // io_context's reactor when it is destroyed.
  asio::io_context io_;
  std::shared_ptr<ssl::context> server_ctx_;
  ssl::context client_ctx_{ssl::context::tls_client};

 public:
  std::optional<TlsStream> server;
  std::optional<ssl::stream<tcp::socket>> client;
};

// Reads until `want` bytes arrived or the stream fails; the error, if any.
struct Sink {
  std::vector<unsigned char> got;
  boost::system::error_code ec;
  bool done = false;
};

template <class Stream>
void read_all(Stream& s, Sink& sink, std::size_t want) {
  sink.got.resize(want);
  asio::async_read(s, asio::buffer(sink.got), [&sink](boost::system::error_code ec, std::size_t n) {
    sink.got.resize(n);
    sink.ec = ec;
    sink.done = true;
  });
}

// Reads until the stream ends; keeps the bytes and the error that ended it.
template <class Stream>
void read_to_end(Stream& s, Sink& sink) {
  auto chunk = std::make_shared<std::array<unsigned char, 4096>>();
  auto step = std::make_shared<std::function<void()>>();
  *step = [&s, &sink, chunk, step] {
    s.async_read_some(asio::buffer(*chunk), [&sink, chunk, step](boost::system::error_code ec, std::size_t n) {
      sink.got.insert(sink.got.end(), chunk->begin(), chunk->begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) {
        sink.ec = ec;
        sink.done = true;
        *step = nullptr;  // ends the cycle of the shared pointers
        return;
      }
      (*step)();
    });
  };
  (*step)();
}

// How the server's writes are made.
enum class Writes {
  Operations,  // async_write through the tcp_stream's operations
  Untimed,     // async_write with writes untimed: straight to the socket, the rest by operation
  AtOnce,      // write_now where the stream can, async_write for what it leaves or refuses
};

// Writes pieces as a writer with write_now does: a few pieces per write, each write offered
// to write_now first and carried on inline while the socket takes it whole; only a write it
// leaves pending (or refuses) goes through async_write, and the next write waits for it.
class AtOnceWriter {
 public:
  AtOnceWriter(TlsStream& s, const std::vector<asio::const_buffer>& pieces, std::function<void(boost::system::error_code)> done)
      : s_(s), pieces_(pieces), done_(std::move(done)) {}

  void run() {
    while (next_ < pieces_.size()) {
      // One to three pieces (each up to 5000 bytes) per write.
      const std::size_t end = std::min(pieces_.size(), next_ + 1 + next_ % 3);
      current_.assign(pieces_.begin() + static_cast<std::ptrdiff_t>(next_), pieces_.begin() + static_cast<std::ptrdiff_t>(end));
      next_ = end;
      std::size_t consumed = 0;
      boost::system::error_code ec;
      switch (s_.write_now(current_, consumed, ec)) {
        case TlsStream::Immediate::Sent:
          ++sent;
          continue;
        case TlsStream::Immediate::Failed:
          return done_(ec);
        case TlsStream::Immediate::Unavailable:
          ++unavailable;
          break;
        case TlsStream::Immediate::Pending:
          ++pending;
          break;
      }
      // The rest of the write (all of it when refused), as one write that the next one waits for.
      boost::beast::buffers_suffix<std::vector<asio::const_buffer>> rest(current_);
      rest.consume(consumed);
      asio::async_write(s_, rest, [this](boost::system::error_code wec, std::size_t) {
        if (wec) return done_(wec);
        run();
      });
      return;
    }
    done_({});
  }

  std::size_t sent = 0;
  std::size_t pending = 0;
  std::size_t unavailable = 0;

 private:
  TlsStream& s_;
  const std::vector<asio::const_buffer>& pieces_;
  std::function<void(boost::system::error_code)> done_;
  std::size_t next_ = 0;
  std::vector<asio::const_buffer> current_;
};

// The server writes 4 MB while it reads 4 MB, each side in pieces.
void large_data_both_ways(Writes writes) {
  TlsPair pair;
  pair.server->set_writes_untimed(writes != Writes::Operations);
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  const auto down = pattern(kSize, 7);  // server to client
  const auto up = pattern(kSize, 99);   // client to server

  // The server writes in pieces of many sizes (as a writer gathering queued frames does);
  // each write_some takes up to kWriteChunk of them.
  std::vector<asio::const_buffer> pieces;
  for (std::size_t at = 0, i = 0; at < kSize; ++i) {
    const std::size_t len = std::min(kSize - at, 1 + (i * 7919) % 5000);
    pieces.emplace_back(down.data() + at, len);
    at += len;
  }
  boost::system::error_code server_write_ec = asio::error::would_block;
  AtOnceWriter at_once(*pair.server, pieces, [&](boost::system::error_code ec) { server_write_ec = ec; });
  if (writes == Writes::AtOnce) {
    // Small socket buffers, so that writes the socket takes whole and writes it leaves pending
    // come in turns all through the run.
    pair.server->next_layer().socket().set_option(asio::socket_base::send_buffer_size(32 * 1024));
    pair.client->next_layer().set_option(asio::socket_base::receive_buffer_size(32 * 1024));
    at_once.run();
  } else {
    asio::async_write(*pair.server, pieces,
                      [&](boost::system::error_code ec, std::size_t) { server_write_ec = ec; });
  }
  Sink server_in;
  read_all(*pair.server, server_in, kSize);

  // The client asks for a key update before every chunk it sends: the server's reads meet
  // post-handshake messages that ask it to answer with its own KeyUpdate while its writes
  // are under way.
  boost::system::error_code client_write_ec = asio::error::would_block;
  auto sent = std::make_shared<std::size_t>(0);
  auto next_chunk = std::make_shared<std::function<void()>>();
  *next_chunk = [&, sent, next_chunk] {
    if (*sent == kSize) {
      client_write_ec = {};
      *next_chunk = nullptr;
      return;
    }
    ASSERT_EQ(SSL_key_update(pair.client->native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
    const std::size_t len = std::min<std::size_t>(kSize - *sent, 300 * 1024);
    asio::async_write(*pair.client, asio::buffer(up.data() + *sent, len),
                      [&, sent, next_chunk](boost::system::error_code ec, std::size_t n) {
                        *sent += n;
                        if (ec) {
                          client_write_ec = ec;
                          *next_chunk = nullptr;
                          return;
                        }
                        (*next_chunk)();
                      });
  };
  (*next_chunk)();
  Sink client_in;
  read_all(*pair.client, client_in, kSize);

  pair.run();
  EXPECT_FALSE(server_write_ec) << server_write_ec.message();
  EXPECT_FALSE(client_write_ec) << client_write_ec.message();
  ASSERT_TRUE(server_in.done);
  ASSERT_TRUE(client_in.done);
  EXPECT_FALSE(server_in.ec) << server_in.ec.message();
  EXPECT_FALSE(client_in.ec) << client_in.ec.message();
  EXPECT_TRUE(server_in.got == up);
  EXPECT_TRUE(client_in.got == down);
  EXPECT_EQ(pair.server->buffered_capacity(), 0u);
  if (writes == Writes::AtOnce) {
    // Both outcomes came, over and over: the first write meets an empty socket, and the writer
    // outruns a client that reads 4 MB through a small buffer.
    EXPECT_GT(at_once.sent, 10u);
    EXPECT_GT(at_once.pending, 10u);
  }
}

// Every way of writing: through the tcp_stream's operations, straight to the socket with only
// what it does not take at once left to them (set_writes_untimed), and within the call
// (write_now) with operations for what the socket leaves, while the server's reads answer the
// client's key updates with writes of their own.
TEST(TlsStream, LargeDataBothWaysAtOnceWhileTheClientChangesKeys) {
  const std::vector<std::pair<const char*, Writes>> ways = {
      {"tcp_stream writes", Writes::Operations},
      {"untimed writes", Writes::Untimed},
      {"writes within the call", Writes::AtOnce},
  };
  for (const auto& [name, writes] : ways) {
    SCOPED_TRACE(name);
    large_data_both_ways(writes);
  }
}

// write_now hands over nothing while a write-side operation is under way, and nothing without
// writes untimed: what it would send could overtake or bypass that operation's bytes.
TEST(TlsStream, AWriteWithinTheCallWaitsForTheWriteUnderWay) {
  TlsPair pair;
  const auto first = pattern(8 * 1024 * 1024, 1);
  const auto second = pattern(1000, 2);
  std::size_t consumed = 1;
  boost::system::error_code ec;
  EXPECT_EQ(pair.server->write_now(asio::buffer(second), consumed, ec), TlsStream::Immediate::Unavailable);
  EXPECT_EQ(consumed, 0u);

  pair.server->set_writes_untimed(true);
  bool first_done = false;
  asio::async_write(*pair.server, asio::buffer(first), [&](boost::system::error_code wec, std::size_t) {
    EXPECT_FALSE(wec) << wec.message();
    first_done = true;
  });
  // The client reads nothing yet: the large write waits on a full socket.
  pair.settle();
  ASSERT_FALSE(first_done);
  EXPECT_EQ(pair.server->write_now(asio::buffer(second), consumed, ec), TlsStream::Immediate::Unavailable);
  EXPECT_EQ(consumed, 0u);

  Sink in_first;
  read_all(*pair.client, in_first, first.size());
  pair.run_until([&] { return first_done && in_first.done; });
  // Done, and the socket empty again: the whole write goes within the call, after the first.
  EXPECT_EQ(pair.server->write_now(asio::buffer(second), consumed, ec), TlsStream::Immediate::Sent);
  EXPECT_EQ(consumed, second.size());
  Sink in_second;
  read_all(*pair.client, in_second, second.size());
  pair.run();
  EXPECT_TRUE(in_first.got == first);
  EXPECT_TRUE(in_second.got == second);
  EXPECT_EQ(pair.server->buffered_capacity(), 0u);
}

// A write the socket takes whole at once still completes outside the call that started it, and
// the bytes arrive.
TEST(TlsStream, AWriteTheSocketTakesAtOnceCompletesAfterTheCall) {
  TlsPair pair;
  pair.server->set_writes_untimed(true);
  const auto data = pattern(3000, 5);
  bool returned = false;
  bool inside = false;
  boost::system::error_code wec = asio::error::would_block;
  std::size_t written = 0;
  pair.server->async_write_some(asio::buffer(data), [&](boost::system::error_code ec, std::size_t n) {
    inside = !returned;
    wec = ec;
    written = n;
  });
  returned = true;
  Sink in;
  read_all(*pair.client, in, data.size());
  pair.run();
  EXPECT_FALSE(inside);
  EXPECT_FALSE(wec) << wec.message();
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(in.got == data);
  EXPECT_EQ(pair.server->buffered_capacity(), 0u);
}

// How a client ends the connection, and what the server's reads and shutdown see.
struct Ending {
  const char* name;
  std::function<void(TlsPair&)> end;
  boost::system::error_code read_error;
  bool shutdown_ok;  // the server's async_shutdown completes without error
};

TEST(TlsStream, TheServerTellsACleanEndFromACutOne) {
  const std::vector<Ending> endings = {
      {"close_notify",
       [](TlsPair& p) { p.client->async_shutdown([](boost::system::error_code) {}); },
       asio::error::eof, true},
      // The client's FIN (a close would reset the connection: the server's session tickets
      // lie unread in the client's socket).
      {"bare TCP end", [](TlsPair& p) { p.client->next_layer().shutdown(tcp::socket::shutdown_send); },
       ssl::error::stream_truncated, false},
      {"close in the middle of a record",
       [](TlsPair& p) {
         // An application-data record header announcing 64 bytes, then 10 of them.
         static const unsigned char partial[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
         boost::system::error_code ec;
         asio::write(p.client->next_layer(), asio::buffer(partial), ec);
         p.client->next_layer().shutdown(tcp::socket::shutdown_send, ec);
       },
       ssl::error::stream_truncated, false},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    TlsPair pair;
    Sink in;
    read_to_end(*pair.server, in);
    const std::string hello = "hello before the end";
    asio::async_write(*pair.client, asio::buffer(hello), [&](boost::system::error_code ec, std::size_t) {
      ASSERT_FALSE(ec);
      e.end(pair);
    });
    pair.run_until([&] { return in.done; });
    ASSERT_TRUE(in.done);
    EXPECT_EQ(std::string(in.got.begin(), in.got.end()), hello);
    EXPECT_EQ(in.ec, e.read_error) << in.ec.message();

    boost::system::error_code shut = asio::error::would_block;
    pair.server->async_shutdown([&](boost::system::error_code ec) { shut = ec; });
    pair.run_until([&] { return shut != asio::error::would_block; });
    EXPECT_EQ(!shut, e.shutdown_ok) << shut.message();
    EXPECT_EQ(pair.server->buffered_capacity(), 0u);
  }
}

TEST(TlsStream, ManySmallBuffersBecomeFullRecords) {
  TlsPair pair;
  int records = 0;
  SSL_set_msg_callback(pair.server->native_handle(),
                       [](int write_p, int, int content_type, const void*, size_t, SSL*, void* arg) {
                         if (write_p == 1 && content_type == SSL3_RT_HEADER) ++*static_cast<int*>(arg);
                       });
  SSL_set_msg_callback_arg(pair.server->native_handle(), &records);

  constexpr std::size_t kSize = 64 * 1024;
  const auto data = pattern(kSize, 3);
  std::vector<asio::const_buffer> pieces;
  for (std::size_t at = 0; at < kSize; at += 16) pieces.emplace_back(data.data() + at, 16);
  // write_some itself, as a writer handing over its gathered frames at once does (asio's
  // async_write would pass at most 64 buffers per call).
  std::size_t written = 0;
  std::function<void()> write_rest = [&] {
    boost::beast::buffers_suffix<std::vector<asio::const_buffer>> rest(pieces);
    rest.consume(written);
    pair.server->async_write_some(rest, [&](boost::system::error_code ec, std::size_t n) {
      ASSERT_FALSE(ec) << ec.message();
      written += n;
      if (written < kSize) write_rest();
    });
  };
  write_rest();
  Sink in;
  read_all(*pair.client, in, kSize);
  pair.run();
  EXPECT_EQ(written, kSize);
  EXPECT_TRUE(in.got == data);
  // 4096 buffers of 16 bytes: four records of 16 KiB, not one per buffer.
  EXPECT_LE(records, 5);
}

TEST(TlsStream, AnIdleStreamHoldsNoCiphertextAfterLargeMessages) {
  TlsPair pair;
  // More than loopback's socket buffers take, so that the write has to wait for the client.
  constexpr std::size_t kSize = 32 * 1024 * 1024;
  const auto big = pattern(kSize, 11);

  // A large write the client does not read yet: its ciphertext waits in the stream.
  bool written = false;
  asio::async_write(*pair.server, asio::buffer(big), [&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec);
    written = true;
  });
  pair.settle();
  EXPECT_FALSE(written);
  EXPECT_GT(pair.server->buffered_capacity(), 0u) << "the measurement sees buffers under way";

  Sink client_in;
  read_all(*pair.client, client_in, kSize);
  Sink server_in;
  read_all(*pair.server, server_in, kSize);
  asio::async_write(*pair.client, asio::buffer(big), [](boost::system::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  pair.run();
  ASSERT_TRUE(written);
  EXPECT_TRUE(client_in.got == big);
  EXPECT_TRUE(server_in.got == big);

  // Idle: a read waits for the next bytes, as a connection between messages does (with a
  // buffer smaller than a record header, the hardest case).
  Sink next;
  read_all(*pair.server, next, 5);
  pair.settle();
  EXPECT_FALSE(next.done);
  EXPECT_EQ(pair.server->buffered_capacity(), 0u);

  asio::async_write(*pair.client, asio::buffer("later", 5), [](boost::system::error_code, std::size_t) {});
  pair.run();
  ASSERT_TRUE(next.done);
  EXPECT_EQ(std::string(next.got.begin(), next.got.end()), "later");
  EXPECT_EQ(pair.server->buffered_capacity(), 0u);
}

}  // namespace
}  // namespace korvo::net
