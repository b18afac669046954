#include "hub/hub.hpp"

#include <algorithm>
#include <mutex>

#include "base/log/log.hpp"
#include "hub/wake_batch.hpp"

namespace korvo::hub {
namespace {

constexpr std::string_view kLogTarget = "quill_server::hub";
constexpr std::uint16_t kCloseModeration = 4003;

}  // namespace

// ---- ConnectionHandle ----

ConnectionHandle::ConnectionHandle(TokenHash token_hash, OutboxSender outbox, std::shared_ptr<CloseSignal> close_signal,
                                   std::int64_t user_id, boost::asio::ip::address addr)
    : token_hash_(token_hash),
      outbox_(std::move(outbox)),
      close_signal_(std::move(close_signal)),
      user_id_(user_id),
      addr_(addr) {}

PushResult ConnectionHandle::send(const Frame& frame) const {
  const PushResult result = outbox_.push(OutboxItem::text(frame));
  if (result == PushResult::Full) overflowed();
  return result;
}

PushResult ConnectionHandle::send_unless_deep(const Frame& frame, const Depth& limit) const {
  const PushResult result = outbox_.push_unless_deep(OutboxItem::text(frame), limit);
  if (result == PushResult::Full) overflowed();  // only with a limit beyond the capacity
  return result;
}

void ConnectionHandle::overflowed() const {
  // Every event sent to a stuck client would repeat the same line until its session
  // winds down; one line per connection says all there is to say.
  if (!overflow_reported_.exchange(true, std::memory_order_relaxed)) {
    log::warn(kLogTarget, "connection outbox full, disconnecting slow client", {{"user", user_id_}});
  }
  if (close_signal_) close_signal_->raise();
}

void ConnectionHandle::close(std::uint16_t code, std::string reason) const {
  (void)outbox_.push(OutboxItem::close(code, std::move(reason)));
  if (close_signal_) close_signal_->raise();
}

PushResult ConnectionHandle::request_close(std::uint16_t code, std::string reason) const {
  return outbox_.push(OutboxItem::close(code, std::move(reason)));
}

// ---- Hub: registration ----

std::size_t Hub::AddressHash::operator()(const boost::asio::ip::address& a) const {
  if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
  const auto bytes = a.to_v6().to_bytes();
  std::size_t h = 1469598103934665603ull;
  for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

Registration Hub::register_connection(std::int64_t user_id, const TokenHash& token_hash,
                                      const boost::asio::ip::address& addr, OutboxSender outbox,
                                      std::shared_ptr<CloseSignal> close_signal, std::string_view presence_pref) {
  auto handle = std::make_unique<ConnectionHandle>(token_hash, std::move(outbox), std::move(close_signal), user_id, addr);

  std::unique_lock lock(mu_);
  return add_locked(std::move(handle), user_id, addr, presence_pref);
}

std::expected<Registration, RegistrationRefused> Hub::register_within(
    const ConnectionLimits& limits, std::int64_t user_id, const TokenHash& token_hash,
    const boost::asio::ip::address& addr, OutboxSender outbox, std::shared_ptr<CloseSignal> close_signal,
    std::string_view presence_pref) {
  auto handle = std::make_unique<ConnectionHandle>(token_hash, std::move(outbox), std::move(close_signal), user_id, addr);
  std::unique_lock lock(mu_);
  if (conns_.size() >= limits.total) return std::unexpected(RegistrationRefused::ServerFull);
  if (limits.per_address) {
    auto a = per_address_.find(addr);
    if (a != per_address_.end() && a->second >= *limits.per_address) {
      return std::unexpected(RegistrationRefused::AddressFull);
    }
  }
  return add_locked(std::move(handle), user_id, addr, presence_pref);
}

Registration Hub::add_locked(std::unique_ptr<ConnectionHandle> handle, std::int64_t user_id,
                             const boost::asio::ip::address& addr, std::string_view presence_pref) {
  // Ids come from the counter; a refused registration never takes one.
  const std::uint64_t id = next_conn_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  const ConnectionHandle* raw = handle.get();
  conns_.emplace(id, std::move(handle));
  auto& list = by_user_[user_id];
  const bool first = list.empty();
  list.push_back(UserConn{id, raw});
  ++per_address_[addr];
  if (first) presence_[user_id] = std::string(presence_pref);
  return Registration{id, first};
}

Unregistered Hub::unregister_connection(std::uint64_t conn_id) {
  std::unique_ptr<ConnectionHandle> removed;  // dropped after the lock is released
  Unregistered outcome = Unregistered::MoreRemain;
  {
    std::unique_lock lock(mu_);
    auto it = conns_.find(conn_id);
    if (it == conns_.end()) return Unregistered::NotRegistered;
    removed = std::move(it->second);
    conns_.erase(it);

    if (auto a = per_address_.find(removed->addr()); a != per_address_.end()) {
      if (--a->second == 0) per_address_.erase(a);
    }
    if (auto u = by_user_.find(removed->user_id()); u != by_user_.end()) {
      std::erase_if(u->second, [conn_id](const UserConn& c) { return c.id == conn_id; });
      if (u->second.empty()) {
        by_user_.erase(u);
        presence_.erase(removed->user_id());
        outcome = Unregistered::LastConnection;
      }
    }
  }
  return outcome;
}

// ---- Hub: sends ----

void Hub::send_to_user_locked(std::int64_t user_id, std::uint64_t skip_conn_id, const Frame& frame) const {
  auto u = by_user_.find(user_id);
  if (u == by_user_.end()) return;
  for (const UserConn& c : u->second) {
    if (c.id != skip_conn_id) c.handle->send(frame);
  }
}

void Hub::send_to_users_where(const UserFilter& admit, const Frame& frame) const {
  // The writers this wakes are handed to the pool by the chunk (see WakeBatch); declared
  // before the lock, the batch posts its last chunk after the lock is released.
  WakeBatch wakes;
  std::shared_lock lock(mu_);
  for (const auto& [user_id, conns] : by_user_) {
    if (!admit(user_id)) continue;
    for (const UserConn& c : conns) c.handle->send(frame);
  }
}

template <class Push>
void Hub::for_audience(std::span<const std::int64_t> users, std::optional<std::int64_t> skip_user,
                       const Push& push) const {
  WakeBatch wakes;
  std::shared_lock lock(mu_);
  if (users.size() <= by_user_.size()) {
    for (std::int64_t user_id : users) {
      if (user_id == skip_user) continue;
      auto u = by_user_.find(user_id);
      if (u == by_user_.end()) continue;
      for (const UserConn& c : u->second) push(*c.handle);
    }
    return;
  }
  for (const auto& [user_id, conns] : by_user_) {
    if (user_id == skip_user || !std::binary_search(users.begin(), users.end(), user_id)) continue;
    for (const UserConn& c : conns) push(*c.handle);
  }
}

void Hub::send_to_audience(std::span<const std::int64_t> users, std::optional<std::int64_t> skip_user,
                           const Frame& frame) const {
  for_audience(users, skip_user, [&](const ConnectionHandle& c) { c.send(frame); });
}

void Hub::send_to_audience_unless_deep(std::span<const std::int64_t> users, std::optional<std::int64_t> skip_user,
                                       const Frame& frame, const Depth& limit) const {
  for_audience(users, skip_user, [&](const ConnectionHandle& c) { (void)c.send_unless_deep(frame, limit); });
}

void Hub::send_to_user(std::int64_t user_id, const Frame& frame) const {
  std::shared_lock lock(mu_);
  send_to_user_locked(user_id, 0, frame);  // ids start at 1, so 0 skips nothing
}

DroppableSent Hub::send_to_user_unless_deep(std::int64_t user_id, const Frame& frame, const Depth& limit) const {
  DroppableSent sent;
  std::shared_lock lock(mu_);
  auto u = by_user_.find(user_id);
  if (u == by_user_.end()) return sent;
  for (const UserConn& c : u->second) {
    const PushResult r = c.handle->send_unless_deep(frame, limit);
    if (r == PushResult::Queued) ++sent.queued;
    if (r == PushResult::Deep) ++sent.deep;
  }
  return sent;
}

void Hub::send_to_user_except(std::int64_t user_id, std::uint64_t skip_conn_id, const Frame& frame) const {
  std::shared_lock lock(mu_);
  send_to_user_locked(user_id, skip_conn_id, frame);
}

bool Hub::send_to_connection(std::uint64_t conn_id, const Frame& frame) const {
  std::shared_lock lock(mu_);
  auto c = conns_.find(conn_id);
  if (c == conns_.end()) return false;
  c->second->send(frame);
  return true;
}

void Hub::broadcast_all(const Frame& frame) const {
  WakeBatch wakes;
  std::shared_lock lock(mu_);
  for (const auto& [user_id, conns] : by_user_) {
    for (const UserConn& c : conns) c.handle->send(frame);
  }
}

bool Hub::with_connection(std::uint64_t conn_id, const std::function<void(const ConnectionHandle&)>& fn) const {
  std::shared_lock lock(mu_);
  auto c = conns_.find(conn_id);
  if (c == conns_.end()) return false;
  fn(*c->second);
  return true;
}

// ---- Hub: closing ----

void Hub::close_user_locked(const std::vector<UserConn>& conns, std::uint16_t code, std::string_view reason) const {
  for (const UserConn& c : conns) c.handle->close(code, std::string(reason));
}

void Hub::close_user(std::int64_t user_id, std::uint16_t code, std::string_view reason) const {
  std::shared_lock lock(mu_);
  if (auto u = by_user_.find(user_id); u != by_user_.end()) close_user_locked(u->second, code, reason);
}

void Hub::disconnect_user(std::int64_t user_id, std::string_view reason) const {
  close_user(user_id, kCloseModeration, reason);
}

std::size_t Hub::close_session(const TokenHash& token_hash, std::uint16_t code, std::string_view reason) const {
  std::shared_lock lock(mu_);
  std::size_t closed = 0;
  for (const auto& [id, handle] : conns_) {
    if (handle->token_hash() != token_hash) continue;
    handle->close(code, std::string(reason));
    ++closed;
  }
  return closed;
}

void Hub::request_close_all(std::uint16_t code, std::string_view reason) const {
  WakeBatch wakes;
  std::shared_lock lock(mu_);
  for (const auto& [id, handle] : conns_) (void)handle->request_close(code, std::string(reason));
}

// ---- Hub: presence and counts ----

bool Hub::set_presence(std::int64_t user_id, std::string_view presence) {
  std::unique_lock lock(mu_);
  auto p = presence_.find(user_id);
  if (p == presence_.end()) return false;
  p->second = std::string(presence);
  return true;
}

std::string_view Hub::presence_of(std::int64_t user_id) const {
  std::shared_lock lock(mu_);
  return presence_of_locked(user_id);
}

void Hub::presences_of(std::span<const std::int64_t> user_ids, std::vector<std::string_view>& out) const {
  out.clear();
  out.reserve(user_ids.size());
  std::shared_lock lock(mu_);
  for (std::int64_t id : user_ids) out.push_back(presence_of_locked(id));
}

void Hub::broadcast_presence_frame(std::int64_t user_id,
                                   const std::function<Frame(std::string_view presence)>& build) const {
  WakeBatch wakes;
  std::shared_lock lock(mu_);
  const Frame frame = build(presence_of_locked(user_id));
  // Every connection gets this frame, and by the time the next presence comes, each handle and
  // outbox has long left the cache; a push cannot overlap those misses with the next one's, as
  // its lock orders memory. So the loop fetches them ahead: the handle some connections before
  // its push, then (once the handle is there) its outbox. When many members sign in at once,
  // these pushes are most of what the sign-ins cost.
  constexpr std::size_t kHandleAhead = 8;
  constexpr std::size_t kOutboxAhead = 4;
  thread_local std::vector<const ConnectionHandle*> targets;
  targets.clear();
  targets.reserve(conns_.size());
  for (const auto& [id, handle] : conns_) targets.push_back(handle.get());
  const std::size_t n = targets.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kHandleAhead < n) __builtin_prefetch(&targets[i + kHandleAhead]->outbox());
    if (i + kOutboxAhead < n) targets[i + kOutboxAhead]->outbox().prefetch();
    targets[i]->send(frame);
  }
}

std::string_view Hub::presence_of_locked(std::int64_t user_id) const {
  auto p = presence_.find(user_id);
  if (p == presence_.end()) return "offline";
  const std::string& stored = p->second;
  if (stored == "dnd") return "dnd";
  if (stored == "idle") return "idle";
  if (stored == "invisible") return "offline";
  return "online";
}

std::uint64_t Hub::connection_count() const {
  std::shared_lock lock(mu_);
  return conns_.size();
}

std::uint64_t Hub::address_count(const boost::asio::ip::address& addr) const {
  std::shared_lock lock(mu_);
  auto a = per_address_.find(addr);
  return a == per_address_.end() ? 0 : a->second;
}

std::vector<std::int64_t> Hub::online_user_ids() const {
  std::shared_lock lock(mu_);
  std::vector<std::int64_t> ids;
  ids.reserve(by_user_.size());
  for (const auto& [user_id, list] : by_user_) ids.push_back(user_id);
  return ids;
}

std::vector<std::uint64_t> Hub::connection_ids_of(std::int64_t user_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::uint64_t> ids;
  if (auto u = by_user_.find(user_id); u != by_user_.end()) {
    ids.reserve(u->second.size());
    for (const UserConn& c : u->second) ids.push_back(c.id);
  }
  return ids;
}

}  // namespace korvo::hub
