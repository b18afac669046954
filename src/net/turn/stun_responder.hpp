#pragma once
// The plain STUN responder used while TURN is off: answers Binding requests on the media UDP
// port with the client's reflexive address and keeps no state between datagrams.
#include <array>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/turn/relay.hpp"

namespace korvo::turn {

class StunResponder : public std::enable_shared_from_this<StunResponder> {
 public:
  explicit StunResponder(asio::ip::udp::socket socket);
  void start();
  void close();  // on the strand
  const Strand& strand() const { return strand_; }

 private:
  asio::awaitable<void> run(std::shared_ptr<StunResponder> self);
  Strand strand_;
  asio::ip::udp::socket socket_;
  bool closed_ = false;
  std::array<std::uint8_t, 1500> rx_{};
  std::array<std::uint8_t, 44> tx_{};
};

}  // namespace korvo::turn
