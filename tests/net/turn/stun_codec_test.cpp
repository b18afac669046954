/*
 * Checks the STUN and TURN message code in both directions, against published sample messages and
 * against bytes assembled by hand. On the reading side, bytes go through StunMessage::parse, which
 * yields a message or nothing, and only a parsed message is then searched for attributes or
 * checked for integrity and fingerprint. On the writing side, StunBuilder appends attributes to a
 * fixed buffer in call order, so MESSAGE-INTEGRITY has to come after what it protects and
 * FINGERPRINT has to come last. The tests share nothing but the constant samples, and a test that
 * needs a damaged message changes its own copy.
 */
#include "net/turn/stun_codec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/turn/relay.hpp"

namespace korvo::turn {
namespace {

using Buf = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

// RFC 5769 sample messages, byte for byte (their padding is spaces, which must be accepted).
const Buf kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

// The length field counts only what follows the 20-byte head: 0x3C is 60, so the message is 80
// bytes. SOFTWARE is 11 bytes long and occupies offsets 24 to 34, its one padding byte is at 35,
// and the address attribute starts at 36. The builder test depends on these offsets.
const Buf kSampleIpv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

const Buf kSampleIpv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25,
    0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1,
    0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb,
    0x0b, 0x4c};

// Unlike the other samples, this one has no FINGERPRINT; it ends with MESSAGE-INTEGRITY. Its
// 18-byte USERNAME is followed by two zero padding bytes, which the attribute's own length does
// not count.
const Buf kSampleLongTermRequest = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda,
    0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3, 0x83, 0x83,
    0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39,
    0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79,
    0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72,
    0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71,
    0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66};

// Lets a string stand in for raw key or attribute bytes. Every caller passes a literal, whose
// storage lasts as long as the program, so the pointer handed over here cannot dangle.
Bytes text(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(StunCodec, Rfc5769ShortTermSamplesVerify) {
  auto key = text("VOkJxbRl1RmTxUk/WvJxBt");
  auto req = StunMessage::parse(kSampleRequest);
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
  // when parsing gave nothing.
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method(), method::Binding);
  EXPECT_EQ(req->cls(), MsgClass::Request);
  EXPECT_TRUE(check_integrity(*req, key));
  EXPECT_TRUE(check_fingerprint(*req));
  auto user = req->find(attr::Username);
  ASSERT_TRUE(user);
  EXPECT_EQ(std::string(user->value.begin(), user->value.end()), "evtj:h6vY");
  // Only the case of the last letter differs from the right key, so a check that merely found the
  // attribute without comparing the HMAC would be caught here.
  EXPECT_FALSE(check_integrity(*req, text("VOkJxbRl1RmTxUk/WvJxBT")));

  struct Case {
    const Buf* bytes;
    const char* mapped;
  } cases[] = {{&kSampleIpv4Response, "192.0.2.1"}, {&kSampleIpv6Response, "2001:db8:1234:5678:11:2233:4455:6677"}};
  for (const auto& c : cases) {
    auto m = StunMessage::parse(*c.bytes);
    ASSERT_TRUE(m) << c.mapped;
    EXPECT_EQ(m->cls(), MsgClass::Success);
    EXPECT_TRUE(check_integrity(*m, key)) << c.mapped;
    EXPECT_TRUE(check_fingerprint(*m)) << c.mapped;
    auto xa = m->find(attr::XorMappedAddress);
    ASSERT_TRUE(xa);
    // The transaction id is needed because an IPv6 address is masked with the magic cookie
    // followed by that id; an IPv4 address needs the cookie alone. The port is masked with the
    // upper half of the cookie: 32853 is 0x8055, and 0x8055 xor 0x2112 gives the 0xA147 seen in
    // both samples.
    auto ep = decode_xor_address(*xa, m->transaction_id_bytes());
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->address(), ip::make_address(c.mapped));
    EXPECT_EQ(ep->port(), 32853);
  }
}

TEST(StunCodec, Rfc5769LongTermSampleVerifiesWithDerivedKey) {
  auto m = StunMessage::parse(kSampleLongTermRequest);
  ASSERT_TRUE(m);
  auto user = m->find(attr::Username);
  auto realm = m->find(attr::Realm);
  ASSERT_TRUE(user && realm);
  std::string u(user->value.begin(), user->value.end());
  std::string r(realm->value.begin(), realm->value.end());
  EXPECT_EQ(u, "\xE3\x83\x9E\xE3\x83\x88\xE3\x83\xAA\xE3\x83\x83\xE3\x82\xAF\xE3\x82\xB9");
  EXPECT_EQ(r, "example.org");
  // Long-term credentials do not use the password as the key directly. The key is derived from
  // user name, realm and password together, so the first two are read from the message before it
  // can be verified. The wrong password below differs only in the case of its last two letters.
  auto key = long_term_key(u, r, "TheMatrIX");
  EXPECT_TRUE(check_integrity(*m, key));
  auto wrong = long_term_key(u, r, "TheMatrix");
  EXPECT_FALSE(check_integrity(*m, wrong));
}

TEST(StunCodec, BuilderReproducesTheSampleResponseIntegrityAndFingerprint) {
  // The RFC pads SOFTWARE with a space; write the same bytes and let the builder add the
  // address, MESSAGE-INTEGRITY and FINGERPRINT: the result must be the RFC's message.
  std::array<std::uint8_t, 128> buf{};
  // Bytes 8 to 19 of the head are the transaction id. The IPv6 sample carries the same twelve
  // bytes, so this id serves both builders.
  Bytes tid(kSampleIpv4Response.data() + 8, 12);
  StunBuilder b(buf, 0x0101, tid);
  b.add(attr::Software, text("test vector"));
  b.add_xor_address(attr::XorMappedAddress, Endpoint(ip::make_address("192.0.2.1"), 32853));
  ASSERT_TRUE(b.ok());
  // Offset 35 is the 20-byte head, the 4-byte attribute head and the 11 bytes of text. The padding
  // byte must be replaced before add_integrity, since the HMAC and the later checksum both cover
  // padding; patching it afterwards would leave both values computed over other bytes.
  buf[20 + 4 + 11] = 0x20;
  b.add_integrity(text("VOkJxbRl1RmTxUk/WvJxBt"));
  b.add_fingerprint();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Buf(b.bytes().begin(), b.bytes().end()), kSampleIpv4Response);

  std::array<std::uint8_t, 128> buf6{};
  StunBuilder b6(buf6, 0x0101, tid);
  b6.add(attr::Software, text("test vector"));
  b6.add_xor_address(attr::XorMappedAddress,
                     Endpoint(ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853));
  buf6[20 + 4 + 11] = 0x20;
  b6.add_integrity(text("VOkJxbRl1RmTxUk/WvJxBt"));
  b6.add_fingerprint();
  EXPECT_EQ(Buf(b6.bytes().begin(), b6.bytes().end()), kSampleIpv6Response);
}

// The two class bits sit inside the method number, at 0x0010 and 0x0100. Allocate is method 3, and
// an error sets both bits, giving 0x0113; a ChannelBind success sets only the higher one on method
// 9, giving 0x0109. Each row is checked in both directions, so encoding and decoding cannot drift
// apart.
TEST(StunCodec, MessageTypesEncodeMethodAndClass) {
  struct Case {
    std::uint16_t method;
    MsgClass cls;
    std::uint16_t type;
  } cases[] = {
      {method::Binding, MsgClass::Request, 0x0001},       {method::Binding, MsgClass::Success, 0x0101},
      {method::Binding, MsgClass::Indication, 0x0011},    {method::Allocate, MsgClass::Request, 0x0003},
      {method::Allocate, MsgClass::Success, 0x0103},      {method::Allocate, MsgClass::Error, 0x0113},
      {method::Refresh, MsgClass::Request, 0x0004},       {method::Send, MsgClass::Indication, 0x0016},
      {method::Data, MsgClass::Indication, 0x0017},       {method::CreatePermission, MsgClass::Request, 0x0008},
      {method::ChannelBind, MsgClass::Success, 0x0109},   {method::ChannelBind, MsgClass::Error, 0x0119},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_type(c.method, c.cls), c.type) << std::hex << c.type;
    EXPECT_EQ(method_of(c.type), c.method) << std::hex << c.type;
    EXPECT_EQ(class_of(c.type), c.cls) << std::hex << c.type;
  }
}

TEST(StunCodec, RefusesMalformedMessages) {
  auto with = [](std::size_t at, std::uint8_t v) {
    Buf b = kSampleRequest;
    b[at] = v;
    return b;
  };
  // A walk that follows the lengths goes from offset 24 over 64 bytes to offset 88, which lies
  // within the HMAC value. The bytes there, 78 1E F2 B5, read as an attribute head with length
  // 0xF2B5, far beyond the end at 108.
  Buf overrun = kSampleRequest;
  overrun[20 + 3] = 0x40;  // SOFTWARE claims more bytes than the message holds
  Buf trailing = kSampleRequest;
  trailing.push_back(0);
  // The sample is 108 bytes with length 0x58, or 88. Length 0x5C would need 112 bytes and 0x54
  // would account for only 104, and both are refused: head plus length must equal the byte count
  // exactly.
  struct Case {
    const char* name;
    Buf bytes;
  } cases[] = {
      {"empty", {}},
      {"19 bytes", Buf(kSampleRequest.begin(), kSampleRequest.begin() + 19)},
      {"top bits set", with(0, 0x40)},
      {"other cookie", with(7, 0x43)},
      {"length not a multiple of 4", with(3, 0x59)},
      {"length beyond the bytes", with(3, 0x5C)},
      {"length short of the bytes", with(3, 0x54)},
      {"attribute overruns the body", overrun},
      {"trailing byte", trailing},
  };
  for (const auto& c : cases) EXPECT_FALSE(StunMessage::parse(c.bytes)) << c.name;
  // The unchanged sample must still parse, otherwise a parser that refused everything would pass
  // the loop above.
  EXPECT_TRUE(StunMessage::parse(kSampleRequest));
}

TEST(StunCodec, TamperingBreaksIntegrityAndFingerprint) {
  auto key = text("VOkJxbRl1RmTxUk/WvJxBt");
  // These offsets fall in the transaction id, the SOFTWARE text and the USERNAME text. None
  // touches a length or the cookie, so the message still parses, and all lie before
  // MESSAGE-INTEGRITY at offset 76, so the HMAC and the fingerprint both cover them.
  for (std::size_t i : {std::size_t{8}, std::size_t{30}, std::size_t{70}}) {
    Buf b = kSampleRequest;
    b[i] ^= 0x01;
    auto m = StunMessage::parse(b);
    ASSERT_TRUE(m) << i;
    EXPECT_FALSE(check_integrity(*m, key)) << i;
    EXPECT_FALSE(check_fingerprint(*m)) << i;
  }
}

TEST(StunCodec, AttributesAfterIntegrityAreIgnoredButFingerprint) {
  std::array<std::uint8_t, 256> buf{};
  TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  StunBuilder b(buf, message_type(method::Allocate, MsgClass::Request), Bytes(tid));
  b.add_u32(attr::Lifetime, 100);
  b.add_integrity(text("k"));
  b.add_u32(attr::ChannelNumber, 0x40000000);  // after MESSAGE-INTEGRITY: must not count
  b.add_fingerprint();
  ASSERT_TRUE(b.ok());
  auto m = StunMessage::parse(b.bytes());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->find(attr::Lifetime));
  EXPECT_FALSE(m->find(attr::ChannelNumber));
  EXPECT_TRUE(m->find(attr::Fingerprint));
  // The HMAC is computed as if the message ended with MESSAGE-INTEGRITY. LIFETIME takes 8 bytes
  // and the integrity attribute 24, so the length that counts is 32, although the finished head
  // says 48 once the two later attributes are in. Verification has to use the shorter length.
  EXPECT_TRUE(check_integrity(*m, text("k")));
  EXPECT_TRUE(check_fingerprint(*m));

  // A FINGERPRINT that is not the last attribute is refused.
  std::array<std::uint8_t, 256> buf2{};
  StunBuilder b2(buf2, message_type(method::Allocate, MsgClass::Request), Bytes(tid));
  b2.add_fingerprint();
  b2.add_u32(attr::Lifetime, 100);
  auto m2 = StunMessage::parse(b2.bytes());
  // Parsing succeeds even with the fingerprint out of place; the position rule is enforced by
  // check_fingerprint, so callers cannot rely on parse for it.
  ASSERT_TRUE(m2);
  EXPECT_FALSE(check_fingerprint(*m2));
}

TEST(StunCodec, XorAddressesRoundTripAndRefuseBadValues) {
  TransactionId tid{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  for (const char* a : {"192.0.2.7", "255.255.255.255", "::1", "2001:db8::42"}) {
    std::array<std::uint8_t, 64> buf{};
    StunBuilder b(buf, 0x0101, Bytes(tid));
    b.add_xor_address(attr::XorPeerAddress, Endpoint(ip::make_address(a), 50000));
    auto m = StunMessage::parse(b.bytes());
    ASSERT_TRUE(m);
    auto ep = decode_xor_address(*m->find(attr::XorPeerAddress), m->transaction_id_bytes());
    ASSERT_TRUE(ep) << a;
    EXPECT_EQ(ep->address(), ip::make_address(a));
    EXPECT_EQ(ep->port(), 50000);
  }
  // A mapped IPv6 endpoint is written as the IPv4 address it stands for.
  std::array<std::uint8_t, 64> buf{};
  StunBuilder b(buf, 0x0101, Bytes(tid));
  b.add_xor_address(attr::XorMappedAddress, Endpoint(ip::make_address("::ffff:192.0.2.7"), 50000));
  // 32 is the 20-byte head, a 4-byte attribute head and the 8-byte IPv4 value; an IPv6 value would
  // have made it 44. Offset 25 is the family byte, after the reserved byte at 24.
  EXPECT_EQ(b.size(), 32u);
  EXPECT_EQ(buf[25], 0x01);

  // These values are handed straight to the decoder, so it must check them without help from
  // parse. The length has to match the family exactly: 8 bytes for family 1 and 20 for family 2,
  // neither more nor less.
  struct Bad {
    const char* name;
    Buf value;
  } bad[] = {
      {"short", {0, 1, 0}},
      {"reserved byte", {1, 1, 0, 0, 0, 0, 0, 0}},
      {"family 3", {0, 3, 0, 0, 0, 0, 0, 0}},
      {"v4 too long", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"v6 too short", {0, 2, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : bad) {
    Attribute a{attr::XorPeerAddress, Bytes(c.value), 20};
    EXPECT_FALSE(decode_xor_address(a, Bytes(tid))) << c.name;
  }
}

TEST(StunCodec, BuilderNeverWritesPastItsBuffer) {
  std::array<std::uint8_t, 40> buf{};
  buf.fill(0xEE);
  TransactionId tid{};
  // The builder is told of 32 bytes out of 40, and the last 8 keep the 0xEE fill as a tripwire.
  // After the head 12 bytes remain, and the attribute head leaves room for 8 of the 40 characters.
  // A failed builder reports size 0, so a half-written message is not mistaken for a finished one.
  StunBuilder b(std::span<std::uint8_t>(buf.data(), 32), 0x0101, Bytes(tid));
  b.add_text(attr::Software, "this text does not fit into twelve bytes");
  EXPECT_FALSE(b.ok());
  EXPECT_EQ(b.size(), 0u);
  for (std::size_t i = 32; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);
}

TEST(StunCodec, ChannelDataAndStreamFraming) {
  struct Case {
    const char* name;
    Buf bytes;
    bool ok;
    std::uint16_t channel;
    std::size_t len;
  } cases[] = {
      {"5 data bytes", {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, true, 0x4000, 5},
      {"padded", {0x7F, 0xFF, 0x00, 0x01, 9, 0, 0, 0}, true, 0x7FFF, 1},
      {"empty data", {0x40, 0x01, 0x00, 0x00}, true, 0x4001, 0},
      {"length beyond bytes", {0x40, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5}, false, 0, 0},
      {"3 bytes", {0x40, 0x00, 0x00}, false, 0, 0},
      {"channel below range", {0x3F, 0xFF, 0x00, 0x00}, false, 0, 0},
      {"channel above range", {0x80, 0x00, 0x00, 0x00}, false, 0, 0},
  };
  // Bytes beyond the stated length are accepted as padding but kept out of the data, and missing
  // padding is accepted too. Only a length larger than the bytes present, a head under 4 bytes or
  // a channel outside 0x4000 to 0x7FFF is refused.
  for (const auto& c : cases) {
    auto cd = parse_channel_data(c.bytes);
    EXPECT_EQ(cd.has_value(), c.ok) << c.name;
    if (cd) {
      EXPECT_EQ(cd->channel, c.channel) << c.name;
      EXPECT_EQ(cd->data.size(), c.len) << c.name;
    }
  }

  // On a stream, message is the real size and take is how many bytes to consume. ChannelData is
  // padded to a multiple of 4 there: length 5 gives 4 + 5 = 9, and 12 are taken. The largest
  // length gives 65539 and 65540, which no longer fit in 16 bits. An invalid head has take 0, so a
  // reader that ignored the kind would never advance.
  struct Head {
    std::uint8_t b0;
    std::uint16_t len;
    FrameKind kind;
    std::size_t message, take;
  } heads[] = {
      {0x00, 0, FrameKind::Stun, 20, 20},           {0x01, 8, FrameKind::Stun, 28, 28},
      {0x40, 5, FrameKind::ChannelData, 9, 12},     {0x40, 8, FrameKind::ChannelData, 12, 12},
      {0x7F, 0, FrameKind::ChannelData, 4, 4},      {0x41, 65535, FrameKind::ChannelData, 65539, 65540},
      {0x80, 0, FrameKind::Invalid, 0, 0},          {0xFF, 4, FrameKind::Invalid, 0, 0},
  };
  for (const auto& h : heads) {
    std::uint8_t raw[4] = {h.b0, 0, static_cast<std::uint8_t>(h.len >> 8), static_cast<std::uint8_t>(h.len)};
    auto d = decode_frame_head(raw);
    EXPECT_EQ(d.kind, h.kind) << int(h.b0) << " " << h.len;
    EXPECT_EQ(d.message_length, h.message) << int(h.b0) << " " << h.len;
    EXPECT_EQ(d.take, h.take) << int(h.b0) << " " << h.len;
  }
}

TEST(StunCodec, BindingAnswerBytes) {
  Buf req = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // 44 bytes hold the largest answer: 20 for the head, 4 for the attribute head and 20 for an IPv6
  // value.
  std::array<std::uint8_t, 44> out{};
  auto n = binding_answer(req, Endpoint(ip::make_address("192.0.2.7"), 50000), out);
  ASSERT_EQ(n, 32u);
  Buf expect = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42, 1,    2,    3,    4,    5,    6,    7,    8,
                9,    10,   11,   12,   0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xE2, 0x42, 0xE1, 0x12, 0xA6, 0x45};
  EXPECT_EQ(Buf(out.begin(), out.begin() + 32), expect);

  // Attributes after the head are not read, whatever they hold.
  Buf with_attrs = req;
  for (std::uint8_t b : {0x80, 0x22, 0x00, 0x03, 0x61, 0x62, 0x63, 0x00}) with_attrs.push_back(b);
  with_attrs[3] = 0x08;
  EXPECT_EQ(binding_answer(with_attrs, Endpoint(ip::make_address("192.0.2.7"), 50000), out), 32u);
  EXPECT_EQ(Buf(out.begin(), out.begin() + 32), expect);

  // IPv6 source: family 2, attribute length 20, message length 24.
  n = binding_answer(req, Endpoint(ip::make_address("2001:db8::1"), 50000), out);
  ASSERT_EQ(n, 44u);
  EXPECT_EQ(get16(out.data() + 2), 24);
  EXPECT_EQ(get16(out.data() + 22), 20);
  EXPECT_EQ(out[25], 0x02);
  // An IPv4 client seen through a dual-stack socket: family 1 and its IPv4 address.
  n = binding_answer(req, Endpoint(ip::make_address("::ffff:192.0.2.7"), 50000), out);
  ASSERT_EQ(n, 32u);
  EXPECT_EQ(Buf(out.begin(), out.begin() + 32), expect);

  auto changed = [&](std::size_t at, std::uint8_t v) {
    Buf b = req;
    b[at] = v;
    return b;
  };
  // A return of 0 means nothing is to be sent. Replying to a success response could set two
  // servers answering each other without end, and an indication by definition gets no reply.
  struct Case {
    const char* name;
    Buf bytes;
  } silent[] = {
      {"19 bytes", Buf(req.begin(), req.begin() + 19)},
      {"other cookie", changed(7, 0x43)},
      {"binding indication", changed(1, 0x11)},
      {"binding success", changed(0, 0x01)},
  };
  for (const auto& c : silent) {
    EXPECT_EQ(binding_answer(c.bytes, Endpoint(ip::make_address("192.0.2.7"), 50000), out), 0u) << c.name;
  }
}

// Every truncation and every single-byte change of real messages, plus random bytes, goes
// through every reader without reading out of bounds (the fuzzer will go further).
TEST(StunCodec, ArbitraryBytesAreReadSafely) {
  // The results are thrown away on purpose: any answer is acceptable for such input, and only a
  // crash or a bad memory access counts as failure. The attribute readers run only when parse
  // accepts the bytes, while the other two take them raw.
  auto exercise = [](Bytes b) {
    if (auto m = StunMessage::parse(b)) {
      m->for_each([&](const Attribute& a) {
        (void)decode_xor_address(a, m->transaction_id_bytes());
        return true;
      });
      (void)check_integrity(*m, Bytes());
      (void)check_fingerprint(*m);
      std::array<std::uint16_t, 4> unk{};
      (void)unknown_required_attributes(*m, unk);
    }
    (void)parse_channel_data(b);
    std::array<std::uint8_t, 44> out{};
    (void)binding_answer(b, Endpoint(ip::make_address("127.0.0.1"), 1), out);
  };
  for (const Buf* sample : {&kSampleRequest, &kSampleIpv4Response, &kSampleIpv6Response, &kSampleLongTermRequest}) {
    for (std::size_t n = 0; n <= sample->size(); ++n) exercise(Bytes(sample->data(), n));
    for (std::size_t i = 0; i < sample->size(); ++i) {
      // Five edge values per position stand for all 256: zero, one, both sides of the top bit, and
      // all bits set.
      for (std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
        Buf b = *sample;
        b[i] = v;
        exercise(b);
      }
    }
  }
  // A fixed seed produces the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    Buf b(20 + rng() % 100);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Purely random bytes would almost never get past the head checks, so the top bits, cookie and
    // length are made valid and only the rest stays random. The length is rounded down to a
    // multiple of 4 and the buffer cut to match: 57 bytes leave 37 after the head, the length
    // becomes 36, and the buffer shrinks to 56.
    b[0] &= 0x3F;
    put32(b.data() + 4, kMagicCookie);
    put16(b.data() + 2, static_cast<std::uint16_t>((b.size() - 20) & ~std::size_t{3}));
    b.resize(20 + get16(b.data() + 2));
    exercise(b);
  }
}

TEST(StunCodec, UnknownComprehensionRequiredAttributesAreListed) {
  std::array<std::uint8_t, 128> buf{};
  TransactionId tid{};
  StunBuilder b(buf, message_type(method::Allocate, MsgClass::Request), Bytes(tid));
  b.add_u32(attr::RequestedTransport, 17u << 24);
  // Types below 0x8000 must be understood by the receiver, and those from 0x8000 up may be
  // skipped. 0x7FFF is the last one of the first kind and so tests the boundary. The unknown types
  // are listed in the order they appear in the message.
  b.add_u32(0x0024, 1);    // PRIORITY: unknown to a TURN server, comprehension-required
  b.add_u32(0x8029, 1);    // ICE-CONTROLLED: optional, ignored
  b.add_u32(0x7FFF, 1);
  auto m = StunMessage::parse(b.bytes());
  ASSERT_TRUE(m);
  std::array<std::uint16_t, 8> out{};
  ASSERT_EQ(unknown_required_attributes(*m, out), 2u);
  EXPECT_EQ(out[0], 0x0024);
  EXPECT_EQ(out[1], 0x7FFF);
}

}  // namespace
}  // namespace korvo::turn
