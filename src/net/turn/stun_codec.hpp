#pragma once
// STUN (RFC 5389) and TURN (RFC 5766) wire format: parsing views, a builder writing into a
// caller-owned buffer, XOR addresses, MESSAGE-INTEGRITY with long-term credentials,
// FINGERPRINT and ChannelData. Nothing here touches a socket or allocates on the heap, so the
// same code serves UDP, TCP and the tests, and every read is bounds-checked against arbitrary
// input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

namespace korvo::turn {

using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::span<const std::uint8_t>;
using TransactionId = std::array<std::uint8_t, 12>;
using IntegrityKey = std::array<std::uint8_t, 16>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kChannelDataHeader = 4;
inline constexpr std::string_view kRealm = "quillcast";

namespace method {
inline constexpr std::uint16_t Binding = 0x001;
inline constexpr std::uint16_t Allocate = 0x003;
inline constexpr std::uint16_t Refresh = 0x004;
inline constexpr std::uint16_t Send = 0x006;
inline constexpr std::uint16_t Data = 0x007;
inline constexpr std::uint16_t CreatePermission = 0x008;
inline constexpr std::uint16_t ChannelBind = 0x009;
}  // namespace method

enum class MsgClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = 0x0008;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t UnknownAttributes = 0x000A;
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedAddressFamily = 0x0017;
inline constexpr std::uint16_t EvenPort = 0x0018;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
inline constexpr std::uint16_t DontFragment = 0x001A;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t ReservationToken = 0x0022;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t AlternateServer = 0x8023;
inline constexpr std::uint16_t Fingerprint = 0x8028;
}  // namespace attr

std::uint16_t message_type(std::uint16_t method, MsgClass cls);
std::uint16_t method_of(std::uint16_t type);
MsgClass class_of(std::uint16_t type);

inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// What the first byte of a datagram or stream frame says it is (RFC 5764 demultiplexing).
enum class FrameKind : std::uint8_t { Stun, ChannelData, Invalid };
inline FrameKind frame_kind(std::uint8_t first) {
  if (first < 0x40) return FrameKind::Stun;
  if (first < 0x80) return FrameKind::ChannelData;
  return FrameKind::Invalid;
}

struct Attribute {
  std::uint16_t type = 0;
  Bytes value;
  std::size_t offset = 0;  // where its 4-byte head starts inside the message
};

// A checked view over one STUN message; it borrows the bytes.
class StunMessage {
 public:
  // Accepts only a well-formed message: 20-byte head with the two top bits zero, the magic
  // cookie, a length that is a multiple of 4 and matches the bytes given, and attributes
  // that tile the body exactly. Trailing bytes beyond the declared length are refused.
  static std::optional<StunMessage> parse(Bytes bytes);

  std::uint16_t type() const { return get16(bytes_.data()); }
  std::uint16_t method() const { return method_of(type()); }
  MsgClass cls() const { return class_of(type()); }
  TransactionId transaction_id() const;
  Bytes transaction_id_bytes() const { return bytes_.subspan(8, 12); }
  Bytes bytes() const { return bytes_; }

  // First attribute of this type. Attributes after MESSAGE-INTEGRITY are ignored, except
  // FINGERPRINT (RFC 5389 15.4).
  std::optional<Attribute> find(std::uint16_t type) const;

  // Calls f(Attribute) for every attribute that counts (see find); stops when f returns false.
  template <class F>
  void for_each(F&& f) const {
    std::size_t pos = kHeaderSize;
    bool after_integrity = false;
    while (pos + 4 <= bytes_.size()) {
      Attribute a;
      a.type = get16(bytes_.data() + pos);
      std::size_t len = get16(bytes_.data() + pos + 2);
      a.value = bytes_.subspan(pos + 4, len);
      a.offset = pos;
      pos += 4 + ((len + 3) & ~std::size_t{3});
      if (after_integrity && a.type != attr::Fingerprint) continue;
      if (a.type == attr::MessageIntegrity) after_integrity = true;
      if (!f(a)) return;
    }
  }

 private:
  explicit StunMessage(Bytes b) : bytes_(b) {}
  Bytes bytes_;
};

// Comprehension-required attributes (type below 0x8000) that this server does not know.
// Writes at most out.size() of them and returns how many it found in total.
std::size_t unknown_required_attributes(const StunMessage& msg, std::span<std::uint16_t> out);

// XOR-MAPPED-ADDRESS family of attributes. Refuses reserved bytes, unknown families and
// wrong lengths.
std::optional<Endpoint> decode_xor_address(const Attribute& a, Bytes transaction_id);

// An IPv4-mapped IPv6 endpoint as the IPv4 endpoint it stands for; any other unchanged.
Endpoint unmap(const Endpoint& ep);

// Writes a message into a fixed buffer. Each add either fits whole or marks the builder as
// failed; nothing is ever written past the buffer.
class StunBuilder {
 public:
  StunBuilder(std::span<std::uint8_t> buf, std::uint16_t type, Bytes transaction_id);

  void add(std::uint16_t type, Bytes value);
  void add_u32(std::uint16_t type, std::uint32_t value);
  void add_text(std::uint16_t type, std::string_view text);
  void add_xor_address(std::uint16_t type, const Endpoint& ep);
  void add_error(int code, std::string_view reason);
  void add_unknown(std::span<const std::uint16_t> types);
  // HMAC-SHA1 over the message so far, with the length field counting the attribute itself.
  void add_integrity(Bytes key);
  void add_fingerprint();

  bool ok() const { return ok_; }
  std::size_t size() const { return ok_ ? size_ : 0; }
  std::span<const std::uint8_t> bytes() const { return {buf_.data(), size()}; }

 private:
  std::uint8_t* reserve(std::uint16_t type, std::size_t len);
  std::span<std::uint8_t> buf_;
  std::array<std::uint8_t, 12> tid_{};
  std::size_t size_ = 0;
  bool ok_ = true;
};

// HMAC-SHA1 over the concatenation of the parts.
std::array<std::uint8_t, 20> hmac_sha1(Bytes key, std::initializer_list<Bytes> parts);
// The long-term credential key: MD5(username ":" realm ":" password).
IntegrityKey long_term_key(std::string_view username, std::string_view realm, std::string_view password);
// Checks MESSAGE-INTEGRITY of a parsed message against the key; false without the attribute.
bool check_integrity(const StunMessage& msg, Bytes key);
// Checks FINGERPRINT when present; true without the attribute, false when wrong or misplaced.
bool check_fingerprint(const StunMessage& msg);
std::uint32_t crc32(Bytes data);

// ChannelData: channel number 0x4000-0x7FFF, then the length, then the data.
struct ChannelData {
  std::uint16_t channel = 0;
  Bytes data;
};
// Accepts a datagram or frame of at least 4 bytes whose declared length fits in it; padding
// after the data is allowed (it is mandatory over TCP).
std::optional<ChannelData> parse_channel_data(Bytes bytes);
inline bool valid_channel(std::uint16_t ch) { return ch >= 0x4000 && ch <= 0x7FFF; }

// The Binding success response with XOR-MAPPED-ADDRESS of `source` (after unmapping) for a
// raw Binding request, or 0 when the bytes are not a Binding request. Only the head is
// checked: attributes are not read. out needs 44 bytes.
std::size_t binding_answer(Bytes request, const Endpoint& source, std::span<std::uint8_t> out);

}  // namespace korvo::turn
