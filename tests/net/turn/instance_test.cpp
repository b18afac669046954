// The protocol core on its own, with a sink that records (or fails) what it would send.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "net/turn/relay.hpp"
#include "turn_test_support.hpp"

namespace korvo::turn::test {
namespace {

class RecordingSink : public ClientSink {
 public:
  void send_to_client(const Endpoint&, Bytes frame, bool) override {
    ++calls;
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("transport failed");
    }
    sent.emplace_back(frame.begin(), frame.end());
  }
  int calls = 0;
  bool fail_next = false;
  std::vector<Buf> sent;
};

std::shared_ptr<RelayShared> shared_state() {
  TurnSettings ts;
  ts.secret = std::string(kSecret);
  ts.relay_address = asio::ip::make_address("127.0.0.1");
  ts.bind_address = ts.relay_address;
  auto s = turn_settings();
  ts.relay_port_min = s.relay_port_min;
  ts.relay_port_max = s.relay_port_max;
  return std::make_shared<RelayShared>(ts);
}

Buf binding_request(std::uint8_t last) {
  return {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, last};
}

TEST(TurnInstance, AnExceptionDropsOnlyThatPacket) {
  asio::io_context io;
  RecordingSink sink;
  auto inst = std::make_shared<TurnInstance>(asio::make_strand(io.get_executor()), shared_state(), &sink, false);
  Endpoint client(asio::ip::make_address("127.0.0.1"), 40000);
  sink.fail_next = true;
  EXPECT_NO_THROW(inst->on_client_packet(binding_request(1), client));
  EXPECT_NO_THROW(inst->on_client_packet(binding_request(2), client));
  EXPECT_EQ(sink.calls, 2);
  ASSERT_EQ(sink.sent.size(), 1u);
  EXPECT_EQ(sink.sent[0][19], 2);
  inst->close();
}

// Arbitrary datagrams, most of them shaped like STUN or ChannelData so that they get past the
// first checks, never bring the core down; whatever it answers is a well-formed message.
TEST(TurnInstance, ArbitraryDatagramsAreHandledSafely) {
  asio::io_context io;
  RecordingSink sink;
  auto inst = std::make_shared<TurnInstance>(asio::make_strand(io.get_executor()), shared_state(), &sink, false);
  Endpoint client(asio::ip::make_address("127.0.0.1"), 40001);
  Client c;
  // A valid allocation first, so that ChannelData, Send and the other methods reach deep code.
  inst->on_client_packet(c.allocate(), client);
  ASSERT_FALSE(sink.sent.empty());
  c.nonce = read_reply(sink.sent.back())->nonce;
  inst->on_client_packet(c.allocate(), client);
  ASSERT_EQ(read_reply(sink.sent.back())->error, 0);
  Endpoint peer(asio::ip::make_address("127.0.0.1"), 9);
  inst->on_client_packet(c.channel_bind(0x4000, peer), client);
  std::vector<Buf> seeds = {c.refresh(600), c.permission(peer), c.channel_bind(0x4001, peer),
                            c.send_indication(peer, text_bytes("x")), channel_data(0x4000, text_bytes("abc"), false),
                            c.allocate(), binding_request(3)};
  std::mt19937 rng(7);
  for (int i = 0; i < 30000; ++i) {
    Buf b = seeds[rng() % seeds.size()];
    int flips = 1 + rng() % 4;
    for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    if (rng() % 8 == 0) b.resize(rng() % (b.size() + 1));
    inst->on_client_packet(b, client);
  }
  for (const auto& out : sink.sent) EXPECT_TRUE(StunMessage::parse(out)) << out.size();
  inst->close();
}

}  // namespace
}  // namespace korvo::turn::test
