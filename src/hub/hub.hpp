#pragma once
// The registry of the live, authenticated WebSocket connections of one running server, and
// every way an event reaches them. Sends never wait: each connection has a bounded outbox,
// and a connection whose outbox is full is told to close rather than waited for.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "hub/outbox.hpp"

namespace korvo::hub {

// SHA-256 of a session token.
using TokenHash = std::array<std::uint8_t, 32>;

// The registry's entry for one connection.
class ConnectionHandle {
 public:
  ConnectionHandle(TokenHash token_hash, OutboxSender outbox, std::shared_ptr<CloseSignal> close_signal,
                   std::int64_t user_id, boost::asio::ip::address addr);
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;

  // Queues the frame without waiting. A full outbox drops the frame and raises the close
  // signal: a client that far behind is not waited for. The warning about it is logged
  // once per connection, however many frames it goes on to miss before its session ends.
  PushResult send(const Frame& frame) const;
  // Queues a frame that may be lost instead (see OutboxSender::push_unless_deep): Deep, and
  // nothing else happens, when this connection is already that far behind.
  PushResult send_unless_deep(const Frame& frame, const Depth& limit = kDroppableDepth) const;
  // Queues a close request and raises the close signal; a full or closed outbox loses the
  // request, but the session still ends.
  void close(std::uint16_t code, std::string reason) const;
  // Queues a close request only, never logging and never raising the signal; the writer
  // sends the close frame and stops, and the reading side ends with the client.
  PushResult request_close(std::uint16_t code, std::string reason) const;

  const TokenHash& token_hash() const { return token_hash_; }
  std::int64_t user_id() const { return user_id_; }
  const boost::asio::ip::address& addr() const { return addr_; }
  const OutboxSender& outbox() const { return outbox_; }
  const std::shared_ptr<CloseSignal>& close_signal() const { return close_signal_; }

 private:
  // A push found the outbox full: the client is told to close.
  void overflowed() const;

  const TokenHash token_hash_;
  const OutboxSender outbox_;
  const std::shared_ptr<CloseSignal> close_signal_;
  const std::int64_t user_id_;
  const boost::asio::ip::address addr_;
  mutable std::atomic<bool> overflow_reported_{false};
};

// How a droppable frame fared with one user's connections.
struct DroppableSent {
  std::size_t queued = 0;  // connections that queued it
  std::size_t deep = 0;    // connections too far behind for it (PushResult::Deep)
};

struct Registration {
  std::uint64_t conn_id = 0;
  bool first_connection = false;  // the user had no other live connection
};

// The connection limits a registration is held to. `per_address` is left empty for an
// address that is exempt.
struct ConnectionLimits {
  std::uint64_t total = 0;
  std::optional<std::uint64_t> per_address;
};

enum class RegistrationRefused : std::uint8_t {
  ServerFull,   // the server holds `total` connections
  AddressFull,  // the address holds `per_address` connections
};

enum class Unregistered : std::uint8_t {
  NotRegistered,
  MoreRemain,      // the user still has other connections
  LastConnection,  // the user is now offline
};

// Whether a user should receive an event; asked once per online user, never per connection.
using UserFilter = std::function<bool(std::int64_t user_id)>;

class Hub {
 public:
  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Adds an authenticated connection. Ids start at 1 and are never reused by this Hub. On
  // the user's first connection their presence starts from the stored preference.
  Registration register_connection(std::int64_t user_id, const TokenHash& token_hash,
                                   const boost::asio::ip::address& addr, OutboxSender outbox,
                                   std::shared_ptr<CloseSignal> close_signal, std::string_view presence_pref);
  // The same, unless the limits are reached: the counts are read and the connection added under
  // one hold of the write lock, so sign-ins that run at the same time cannot pass a limit
  // together.
  std::expected<Registration, RegistrationRefused> register_within(
      const ConnectionLimits& limits, std::int64_t user_id, const TokenHash& token_hash,
      const boost::asio::ip::address& addr, OutboxSender outbox, std::shared_ptr<CloseSignal> close_signal,
      std::string_view presence_pref);
  // Removes the connection; its outbox sender and close signal go with the handle.
  Unregistered unregister_connection(std::uint64_t conn_id);

  // Every connection of every user the filter admits, users in no particular order and each
  // user's connections in registration order.
  void send_to_users_where(const UserFilter& admit, const Frame& frame) const;
  // Every connection of every online user in `users` (ascending ids, as a ChannelAudience
  // holds them) except `skip_user`'s. Costs the smaller of the two: the audience when it is
  // smaller than the online users, else one look-up per online user, so a direct message
  // touches two entries however many are online.
  void send_to_audience(std::span<const std::int64_t> users, std::optional<std::int64_t> skip_user,
                        const Frame& frame) const;
  // The same for a frame that may be lost: each connection already `limit` deep drops it
  // (ConnectionHandle::send_unless_deep) and stays open.
  void send_to_audience_unless_deep(std::span<const std::int64_t> users, std::optional<std::int64_t> skip_user,
                                    const Frame& frame, const Depth& limit = kDroppableDepth) const;
  void send_to_user(std::int64_t user_id, const Frame& frame) const;
  // The same for a frame that may be lost: each connection already `limit` deep drops it
  // (ConnectionHandle::send_unless_deep) and stays open.
  DroppableSent send_to_user_unless_deep(std::int64_t user_id, const Frame& frame,
                                         const Depth& limit = kDroppableDepth) const;
  // All of the user's connections but the one given.
  void send_to_user_except(std::int64_t user_id, std::uint64_t skip_conn_id, const Frame& frame) const;
  // Whether the connection is registered (the frame may still have been dropped).
  bool send_to_connection(std::uint64_t conn_id, const Frame& frame) const;
  void broadcast_all(const Frame& frame) const;

  // Runs fn on the registered connection under the registry's read lock; false when there
  // is none. fn must not wait and must not call back into this Hub's write side.
  bool with_connection(std::uint64_t conn_id, const std::function<void(const ConnectionHandle&)>& fn) const;

  // Queues the close request on each of the user's connections and raises each close signal.
  void close_user(std::int64_t user_id, std::uint16_t code, std::string_view reason) const;
  // close_user with code 4003 ("banned", "kicked", "account deleted").
  void disconnect_user(std::int64_t user_id, std::string_view reason) const;
  // The same for every connection that signed in with the given session; answers how many.
  std::size_t close_session(const TokenHash& token_hash, std::uint16_t code, std::string_view reason) const;
  // Queues a close request on every connection without raising any signal; a full or closed
  // outbox skips its connection silently.
  void request_close_all(std::uint16_t code, std::string_view reason) const;

  // Reads the user's presence as others see it and queues the frame built from it on every
  // registered connection, both under one hold of the read lock, so no registration or
  // unregistration falls between the read and the sends: a client never sees an older
  // presence arrive after a newer one. `build` runs under the lock and must not wait.
  void broadcast_presence_frame(std::int64_t user_id,
                                const std::function<Frame(std::string_view presence)>& build) const;

  // Sets the user's presence while they are online; false (and no entry made) otherwise.
  bool set_presence(std::int64_t user_id, std::string_view presence);
  // "online", "idle", "dnd" or "offline", as other users see it.
  std::string_view presence_of(std::int64_t user_id) const;
  // presence_of for each of the users, in their order, under one hold of the read lock.
  void presences_of(std::span<const std::int64_t> user_ids, std::vector<std::string_view>& out) const;

  std::uint64_t connection_count() const;
  std::uint64_t address_count(const boost::asio::ip::address& addr) const;
  std::vector<std::int64_t> online_user_ids() const;
  // The user's connection ids in registration order.
  std::vector<std::uint64_t> connection_ids_of(std::int64_t user_id) const;

 private:
  // Each user's connections in registration order, with their handles, so a send to a user
  // reaches each connection without a second look-up in conns_ (which owns the handles; an
  // entry leaves both maps under one hold of the write lock).
  struct UserConn {
    std::uint64_t id;
    const ConnectionHandle* handle;
  };
  struct AddressHash {
    std::size_t operator()(const boost::asio::ip::address& a) const;
  };

  std::string_view presence_of_locked(std::int64_t user_id) const;
  // send_to_audience's walk, with `push` queueing the frame on one connection.
  template <class Push>
  void for_audience(std::span<const std::int64_t> users, std::optional<std::int64_t> skip_user,
                    const Push& push) const;
  Registration add_locked(std::unique_ptr<ConnectionHandle> handle, std::int64_t user_id,
                          const boost::asio::ip::address& addr, std::string_view presence_pref);
  void send_to_user_locked(std::int64_t user_id, std::uint64_t skip_conn_id, const Frame& frame) const;
  void close_user_locked(const std::vector<UserConn>& conns, std::uint16_t code, std::string_view reason) const;

  std::atomic<std::uint64_t> next_conn_id_{0};

  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, std::unique_ptr<ConnectionHandle>> conns_;
  std::unordered_map<std::int64_t, std::vector<UserConn>> by_user_;
  std::unordered_map<boost::asio::ip::address, std::uint64_t, AddressHash> per_address_;
  std::unordered_map<std::int64_t, std::string> presence_;
};

}  // namespace korvo::hub
