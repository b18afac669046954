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

// What one client may hold, so that one member (or an outsider) cannot take what the others
// need. A browser makes one allocation per call it relays and asks for permissions for the
// handful of candidate addresses of the other side, one address per request; the limits sit
// far above that.
// - Allocations per client address (RFC 5766 486 beyond): a household behind one NAT with
//   several people in calls stays under 10, and 10 is a quarter of the default 41 relay ports.
inline constexpr std::size_t kMaxAllocationsPerAddress = 10;
// - TURN-over-TCP connections per client address, of the 64: a stream carries at most one
//   allocation, so this leaves an address its 10 allocations and room for connections still
//   in their first exchange, and takes at least four addresses to fill the listener.
inline constexpr std::size_t kMaxTcpConnectionsPerAddress = 16;
// - Peer addresses in one CreatePermission, and permissions and channel bindings per
//   allocation (RFC 5766 508 Insufficient Capacity beyond, the answer the RFC gives for a
//   valid request that a capacity limit stops).
inline constexpr std::size_t kMaxPeersPerRequest = 16;
inline constexpr std::size_t kMaxPermissionsPerAllocation = 64;
inline constexpr std::size_t kMaxChannelsPerAllocation = 64;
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
  // A TURN-over-TCP connection without an allocation is closed after this long without an
  // authenticated request.
  std::chrono::seconds tcp_idle_timeout{30};
  std::chrono::seconds nonce_lifetime{600};
  TurnLifetimes lifetimes;
  // The per-address limits above spare loopback clients (127.0.0.0/8, ::1): they are this
  // host, and a load client on it runs every pair from one address. Tests turn this off.
  bool spare_loopback = true;
  // The host's own addresses (the relay address, the bind address, the interfaces').
  std::vector<asio::ip::address> own_addresses;
};

// Whether the relay may send to this peer address. Loopback, unspecified, link-local,
// multicast, broadcast and reserved (240/4) peers would let a member reach the host's own
// services or the local network at large, so they are refused, except when the relay
// address itself is loopback (a set-up that serves this host only).
bool peer_allowed(const asio::ip::address& peer, const asio::ip::address& relay_address);

// Whether the relay may send to this peer: peer_allowed, and on the host's own addresses only
// to relay ports, where other allocations live (relay to relay), never to the TURN port or any
// other service of the host.
bool peer_endpoint_allowed(const Endpoint& peer, const TurnSettings& s);

// What the per-address limits count by: the address itself, an IPv4-mapped one as IPv4, and
// an IPv6 address by its /64, which one household or one host is given whole.
asio::ip::address client_key(const asio::ip::address& a);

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

  // Live allocations and TURN-over-TCP connections per client_key, under their own mutex.
  // A take either counts one more and returns true, or leaves the count alone.
  bool take_allocation(const asio::ip::address& client);
  void return_allocation(const asio::ip::address& client);
  bool take_tcp_connection(const asio::ip::address& client);
  void return_tcp_connection(const asio::ip::address& client);

 private:
  bool limited(const asio::ip::address& client) const;
  std::mutex count_mu_;
  std::unordered_map<asio::ip::address, std::size_t> allocations_per_address_;
  std::unordered_map<asio::ip::address, std::size_t> tcp_per_address_;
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
  // 0 or a STUN error code. A permission is for an address, so its port is not judged.
  int check_peer(const Endpoint& peer, bool port_matters = true) const;

  std::unique_ptr<asio::ip::udp::socket> open_relay_socket(bool even, bool reserve_next, std::uint64_t* token);
  void drop_allocation(const Endpoint& client);
  void end_allocation(Allocation& a);  // closes its relay port and returns its count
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

  // The listener has counted the connection for `client` (take_tcp_connection); the session
  // returns that count when it ends.
  TcpSession(asio::ip::tcp::socket socket, std::shared_ptr<RelayShared> shared, asio::ip::address client);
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
  void return_slot();
  Strand strand_;
  asio::ip::tcp::socket socket_;
  std::shared_ptr<RelayShared> shared_;
  asio::ip::address client_;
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
