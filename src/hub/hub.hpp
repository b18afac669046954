#pragma once
// The registry of live, authenticated WebSocket connections, each with a bounded outbox.
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace korvo::hub {

// One item of a connection's outbox: an encoded frame shared by every receiver, or a close request.
struct OutboxItem {
  std::shared_ptr<const std::string> frame;
  std::uint16_t close_code = 0;
  std::string close_reason;

  static OutboxItem close(std::uint16_t code, std::string reason) {
    OutboxItem item;
    item.close_code = code;
    item.close_reason = std::move(reason);
    return item;
  }
  bool is_close() const { return frame == nullptr; }
};

enum class PushResult { Queued, Full, Closed };

// What the registry holds of one connection; its writer drains the outbox.
class ConnectionHandle {
 public:
  virtual ~ConnectionHandle() = default;
  // Never waits.
  virtual PushResult push(OutboxItem item) = 0;
};

class Hub {
 public:
  // Puts a close request in every registered connection's outbox without waiting; a full or
  // closed outbox skips its connection silently.
  void request_close_all(std::uint16_t code, const std::string& reason);

  std::size_t connection_count() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<ConnectionHandle>> connections_;
};

}  // namespace korvo::hub
