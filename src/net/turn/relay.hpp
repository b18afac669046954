#pragma once
// The TURN relay itself: one TurnInstance per client transport (the shared UDP socket, or one
// TCP connection), each on its own strand, holding the allocations made over that transport.
// Relay sockets are plain UDP sockets, so instances share nothing on the data path; only the
// EVEN-PORT reservations and the list of live TCP sessions are shared, under a mutex.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/turn/lifetimes.hpp"
#include "net/turn/stun_codec.hpp"

namespace korvo::turn {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

inline constexpr std::string_view kLogTarget = "quill_server::media";
inline constexpr std::size_t kTurnTcpMaxConnections = 64;
inline constexpr std::uint32_t kMaxLifetime = 3600;
inline constexpr auto kReservationLifetime = std::chrono::seconds(30);
inline constexpr int kPortAttempts = 20;

// Fixed at start and copied into every instance.
struct TurnSettings {
  std::string secret;
  std::uint16_t relay_port_min = 49160;
  std::uint16_t relay_port_max = 49200;
  asio::ip::address relay_address;  // announced to clients in XOR-RELAYED-ADDRESS
  asio::ip::address bind_address;   // relay sockets bind here when the family matches
  std::chrono::seconds tcp_idle_timeout{30};
  std::chrono::seconds nonce_lifetime{600};
  TurnLifetimes lifetimes;
};

// Whether the relay may send to this peer. Loopback, unspecified, link-local and multicast
// peers would let a member reach the host's own services, so they are refused, except when
// the relay address itself is loopback (a set-up that serves this host only).
bool peer_allowed(const asio::ip::address& peer, const asio::ip::address& relay_address);

// Where relay sockets bind: the bind address when it has the relay address's family, else the
// unspecified address of that family.
asio::ip::address relay_bind_address(const TurnSettings& s);

class TcpSession;

// State of one running relay that its instances share.
struct RelayShared {
  explicit RelayShared(TurnSettings s);
  TurnSettings settings;
  std::array<std::uint8_t, 32> nonce_key{};
  std::atomic<bool> stopped{false};
  std::atomic<std::size_t> tcp_sessions{0};

  std::mutex mu;  // guards the two members below
  struct Reservation {
    std::unique_ptr<asio::ip::udp::socket> socket;
    Clock::time_point expiry;
  };
  std::map<std::uint64_t, Reservation> reservations;
  std::vector<std::weak_ptr<TcpSession>> sessions;
};

// Where an instance sends to its client(s).
class ClientSink {
 public:
  virtual ~ClientSink() = default;
  // One whole STUN message or ChannelData message (unpadded).
  virtual void send_to_client(const Endpoint& client, Bytes frame, bool channel_data) = 0;
  // The end of a batch: a stream writes what the batch queued in one go.
  virtual void flush() {}
  // The instance found its transport idle (stream transports only).
  virtual void idle() {}
};

struct Allocation;

class TurnInstance : public std::enable_shared_from_this<TurnInstance> {
 public:
  TurnInstance(Strand strand, std::shared_ptr<RelayShared> shared, ClientSink* sink, bool stream);
  ~TurnInstance();

  // Everything below runs on strand().
  const Strand& strand() const { return strand_; }
  // Starts the expiry sweep; call once after construction.
  void start();
  // One datagram or frame from a client: a STUN message or ChannelData. Never throws.
  void on_client_packet(Bytes packet, const Endpoint& from);
  // Drops every allocation and frees its relay port; the instance answers nothing afterwards.
  void close();
  bool closed() const { return closed_; }
  std::size_t allocation_count() const { return allocations_.size(); }

 private:
  struct EndpointHash {
    std::size_t operator()(const Endpoint& e) const noexcept;
  };

  void handle_stun(const StunMessage& m, const Endpoint& from);
  void handle_channel_data(Bytes packet, const Endpoint& from);
  void handle_send_indication(const StunMessage& m, const Endpoint& from);
  void handle_allocate(const StunMessage& m, const Endpoint& from, std::string_view user, const IntegrityKey& key);
  void handle_refresh(const StunMessage& m, const Endpoint& from, Allocation& a, const IntegrityKey& key);
  void handle_create_permission(const StunMessage& m, const Endpoint& from, Allocation& a, const IntegrityKey& key);
  void handle_channel_bind(const StunMessage& m, const Endpoint& from, Allocation& a, const IntegrityKey& key);

  void send_error(const StunMessage& m, const Endpoint& from, int code, std::string_view reason,
                  const IntegrityKey* key, bool with_nonce = false, std::span<const std::uint16_t> unknown = {});
  void send_success(StunBuilder& b, const Endpoint& from, const IntegrityKey& key);
  std::string make_nonce(const Endpoint& from) const;
  bool nonce_valid(Bytes nonce, const Endpoint& from) const;
  int check_peer(const Endpoint& peer) const;  // 0 or a STUN error code

  std::unique_ptr<asio::ip::udp::socket> open_relay_socket(bool even, bool reserve_next, std::uint64_t* token);
  void drop_allocation(const Endpoint& client);
  asio::awaitable<void> relay_loop(std::shared_ptr<TurnInstance> self, std::shared_ptr<Allocation> a);
  void on_peer_datagram(Allocation& a, std::size_t n, const Endpoint& peer, Clock::time_point now);
  asio::awaitable<void> sweep_loop(std::shared_ptr<TurnInstance> self);
  void sweep(Clock::time_point now);
  void log_exception(const char* what);

  Strand strand_;
  std::shared_ptr<RelayShared> shared_;
  ClientSink* sink_;
  bool stream_;
  bool closed_ = false;
  bool logged_exception_ = false;
  Clock::time_point last_valid_request_;
  asio::steady_timer timer_;
  std::unordered_map<Endpoint, std::shared_ptr<Allocation>, EndpointHash> allocations_;
  std::mt19937_64 rng_;
  std::uint64_t indication_counter_ = 0;
  // Peer datagrams land behind room for the Data indication head, so wrapping needs no copy.
  static constexpr std::size_t kHeadroom = 48;
  std::vector<std::uint8_t> relay_buf_;
  std::array<std::uint8_t, 1500> tx_{};
};

// The relay on the shared UDP socket.
class UdpTurnServer : public ClientSink, public std::enable_shared_from_this<UdpTurnServer> {
 public:
  UdpTurnServer(asio::ip::udp::socket socket, std::shared_ptr<RelayShared> shared);
  void start();
  // Closes the socket and every allocation; runs on the strand.
  void close();
  const Strand& strand() const { return instance_->strand(); }
  void send_to_client(const Endpoint& client, Bytes frame, bool channel_data) override;

 private:
  asio::awaitable<void> receive_loop(std::shared_ptr<UdpTurnServer> self);
  asio::ip::udp::socket socket_;
  std::shared_ptr<TurnInstance> instance_;
  std::vector<std::uint8_t> rx_;
};

// Stream framing (RFC 5766 section 11.7): what a 4-byte head announces.
struct FrameHead {
  FrameKind kind = FrameKind::Invalid;
  std::size_t message_length = 0;  // what the message itself spans
  std::size_t take = 0;            // what it occupies on the stream, padding included
};
FrameHead decode_frame_head(const std::uint8_t* head);

// One TURN-over-TCP connection with its own instance.
class TcpSession : public ClientSink, public std::enable_shared_from_this<TcpSession> {
 public:
  static constexpr std::size_t kReadBuffer = 2 * 65560;
  static constexpr std::size_t kWriteBuffer = 256 * 1024;

  TcpSession(asio::ip::tcp::socket socket, std::shared_ptr<RelayShared> shared);
  ~TcpSession() override;
  void start();
  void close();  // on the strand
  const Strand& strand() const { return strand_; }
  void send_to_client(const Endpoint& client, Bytes frame, bool channel_data) override;
  void flush() override;
  void idle() override { close(); }

 private:
  asio::awaitable<void> read_loop(std::shared_ptr<TcpSession> self);
  asio::awaitable<void> write_loop(std::shared_ptr<TcpSession> self);
  Strand strand_;
  asio::ip::tcp::socket socket_;
  std::shared_ptr<RelayShared> shared_;
  std::shared_ptr<TurnInstance> instance_;
  Endpoint peer_;
  bool closed_ = false;
  bool writing_ = false;
  std::vector<std::uint8_t> rx_;
  std::vector<std::uint8_t> out_;
  std::size_t out_len_ = 0;
};

// Accepts TURN-over-TCP connections, at most kTurnTcpMaxConnections at once.
class TcpTurnListener : public std::enable_shared_from_this<TcpTurnListener> {
 public:
  TcpTurnListener(asio::ip::tcp::acceptor acceptor, std::shared_ptr<RelayShared> shared);
  void start();
  void close();  // on the strand
  const Strand& strand() const { return strand_; }

 private:
  asio::awaitable<void> accept_loop(std::shared_ptr<TcpTurnListener> self);
  Strand strand_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<RelayShared> shared_;
};

}  // namespace korvo::turn
