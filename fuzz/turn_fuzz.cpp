// The STUN/TURN codec: arbitrary bytes as a datagram or stream frame, read the way the relay
// reads it. A message that parses is taken apart attribute by attribute, checked for
// integrity and fingerprint, answered as a Binding request would be, and written again
// through the builder; what the builder writes must parse again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/ip/address.hpp>

#include "net/turn/stun_codec.hpp"

namespace {

using namespace korvo::turn;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes bytes(data, size);
  if (size == 0) return 0;
  if (frame_kind(data[0]) == FrameKind::ChannelData) {
    if (auto cd = parse_channel_data(bytes)) check(valid_channel(cd->channel));
    return 0;
  }

  static const IntegrityKey key = long_term_key("1700000000", kRealm, "secret");
  const Endpoint v4(boost::asio::ip::make_address("192.0.2.1"), 3478);
  const Endpoint mapped(boost::asio::ip::make_address("::ffff:192.0.2.1"), 3478);
  std::array<std::uint8_t, 64> answer{};
  if (const std::size_t n = binding_answer(bytes, mapped, answer); n != 0) {
    check(StunMessage::parse(Bytes(answer.data(), n)).has_value());
  }

  auto msg = StunMessage::parse(bytes);
  if (!msg) return 0;
  std::array<std::uint16_t, 8> unknown{};
  (void)unknown_required_attributes(*msg, unknown);
  (void)check_integrity(*msg, key);
  (void)check_fingerprint(*msg);

  std::array<std::uint8_t, 1500> out{};
  StunBuilder b(out, msg->type(), msg->transaction_id_bytes());
  msg->for_each([&](const Attribute& a) {
    if (a.type == attr::MessageIntegrity || a.type == attr::Fingerprint) return true;
    if (a.type == attr::XorPeerAddress || a.type == attr::XorMappedAddress || a.type == attr::XorRelayedAddress) {
      if (auto ep = decode_xor_address(a, msg->transaction_id_bytes())) {
        b.add_xor_address(a.type, unmap(*ep));
        return true;
      }
    }
    b.add(a.type, a.value);
    return true;
  });
  b.add_integrity(key);
  b.add_fingerprint();
  if (b.ok()) {
    auto again = StunMessage::parse(b.bytes());
    check(again.has_value());
    check(check_integrity(*again, key));
    check(check_fingerprint(*again));
  }
  (void)v4;
  return 0;
}
