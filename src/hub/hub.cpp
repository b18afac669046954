#include "hub/hub.hpp"

#include <mutex>

namespace korvo::hub {

void Hub::request_close_all(std::uint16_t code, const std::string& reason) {
  std::shared_lock lock(mu_);
  for (auto& [id, conn] : connections_) {
    (void)conn->push(OutboxItem::close(code, reason));
  }
}

std::size_t Hub::connection_count() const {
  std::shared_lock lock(mu_);
  return connections_.size();
}

}  // namespace korvo::hub
