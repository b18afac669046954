#pragma once
// A connection registered straight in the Hub of a state, without a socket: the test reads
// what the server would have sent it from its outbox.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "hub/hub.hpp"
#include "state/app_state.hpp"

namespace korvo::test {

struct HubConnection {
  std::uint64_t id = 0;
  std::int64_t user = 0;
  hub::OutboxReceiver rx;
  std::shared_ptr<hub::CloseSignal> signal;

  // Every frame queued since the last call, parsed, in order.
  std::vector<nlohmann::json> frames() {
    std::vector<nlohmann::json> out;
    while (auto item = rx.try_receive()) {
      if (const hub::Frame* f = item->frame()) out.push_back(nlohmann::json::parse(**f));
    }
    return out;
  }
  // The raw texts of the frames queued since the last call.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    while (auto item = rx.try_receive()) {
      if (const hub::Frame* f = item->frame()) out.push_back(**f);
    }
    return out;
  }
  // The names of the events queued since the last call.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const nlohmann::json& f : frames()) out.push_back(f.value("ev", ""));
    return out;
  }
};

// Registers an "online" connection of the user from 127.0.0.1.
inline HubConnection connect_to_hub(AppState& state, std::int64_t user) {
  auto [tx, rx] = hub::make_outbox();
  HubConnection c;
  c.user = user;
  c.signal = std::make_shared<hub::CloseSignal>();
  c.id = state.hub
             .register_connection(user, hub::TokenHash{}, boost::asio::ip::make_address("127.0.0.1"), std::move(tx),
                                  c.signal, "online")
             .conn_id;
  c.rx = std::move(rx);
  return c;
}

}  // namespace korvo::test
