#include "net/turn/stun_codec.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace korvo::turn {

std::uint16_t message_type(std::uint16_t m, MsgClass cls) {
  auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                                    ((c & 2) << 7));
}

std::uint16_t method_of(std::uint16_t t) {
  return static_cast<std::uint16_t>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
}

MsgClass class_of(std::uint16_t t) { return static_cast<MsgClass>(((t >> 4) & 1) | ((t >> 7) & 2)); }

std::optional<StunMessage> StunMessage::parse(Bytes b) {
  if (b.size() < kHeaderSize) return std::nullopt;
  if ((b[0] & 0xC0) != 0) return std::nullopt;
  if (get32(b.data() + 4) != kMagicCookie) return std::nullopt;
  std::size_t len = get16(b.data() + 2);
  if ((len & 3) != 0 || kHeaderSize + len != b.size()) return std::nullopt;
  std::size_t pos = kHeaderSize;
  while (pos < b.size()) {
    if (pos + 4 > b.size()) return std::nullopt;
    std::size_t alen = get16(b.data() + pos + 2);
    std::size_t padded = (alen + 3) & ~std::size_t{3};
    if (pos + 4 + padded > b.size()) return std::nullopt;
    pos += 4 + padded;
  }
  return StunMessage(b);
}

TransactionId StunMessage::transaction_id() const {
  TransactionId t;
  std::memcpy(t.data(), bytes_.data() + 8, 12);
  return t;
}

std::optional<Attribute> StunMessage::find(std::uint16_t type) const {
  std::optional<Attribute> out;
  for_each([&](const Attribute& a) {
    if (a.type != type) return true;
    out = a;
    return false;
  });
  return out;
}

namespace {
bool known_attribute(std::uint16_t t) {
  switch (t) {
    case attr::MappedAddress:
    case attr::Username:
    case attr::MessageIntegrity:
    case attr::ErrorCode:
    case attr::UnknownAttributes:
    case attr::ChannelNumber:
    case attr::Lifetime:
    case attr::XorPeerAddress:
    case attr::Data:
    case attr::Realm:
    case attr::Nonce:
    case attr::XorRelayedAddress:
    case attr::RequestedAddressFamily:
    case attr::EvenPort:
    case attr::RequestedTransport:
    case attr::DontFragment:
    case attr::XorMappedAddress:
    case attr::ReservationToken:
      return true;
    default:
      return false;
  }
}
}  // namespace

std::size_t unknown_required_attributes(const StunMessage& msg, std::span<std::uint16_t> out) {
  std::size_t n = 0;
  msg.for_each([&](const Attribute& a) {
    if (a.type < 0x8000 && !known_attribute(a.type)) {
      if (n < out.size()) out[n] = a.type;
      ++n;
    }
    return true;
  });
  return n;
}

std::optional<Endpoint> decode_xor_address(const Attribute& a, Bytes tid) {
  namespace ip = boost::asio::ip;
  if (a.value.size() < 4 || tid.size() != 12 || a.value[0] != 0) return std::nullopt;
  std::uint16_t port = get16(a.value.data() + 2) ^ static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (a.value[1] == 0x01) {
    if (a.value.size() != 8) return std::nullopt;
    std::uint32_t v = get32(a.value.data() + 4) ^ kMagicCookie;
    return Endpoint(ip::address_v4(v), port);
  }
  if (a.value[1] == 0x02) {
    if (a.value.size() != 20) return std::nullopt;
    ip::address_v6::bytes_type raw;
    std::uint8_t mask[16];
    put32(mask, kMagicCookie);
    std::memcpy(mask + 4, tid.data(), 12);
    for (std::size_t i = 0; i < 16; ++i) raw[i] = a.value[4 + i] ^ mask[i];
    return Endpoint(ip::address_v6(raw), port);
  }
  return std::nullopt;
}

Endpoint unmap(const Endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return Endpoint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()), ep.port());
  }
  return ep;
}

StunBuilder::StunBuilder(std::span<std::uint8_t> buf, std::uint16_t type, Bytes tid) : buf_(buf) {
  if (buf.size() < kHeaderSize || tid.size() != 12) {
    ok_ = false;
    return;
  }
  std::memcpy(tid_.data(), tid.data(), 12);
  put16(buf_.data(), type);
  put16(buf_.data() + 2, 0);
  put32(buf_.data() + 4, kMagicCookie);
  std::memcpy(buf_.data() + 8, tid.data(), 12);
  size_ = kHeaderSize;
}

std::uint8_t* StunBuilder::reserve(std::uint16_t type, std::size_t len) {
  if (!ok_) return nullptr;
  std::size_t padded = (len + 3) & ~std::size_t{3};
  if (len > 0xFFFF || size_ + 4 + padded > buf_.size() || size_ + 4 + padded - kHeaderSize > 0xFFFF) {
    ok_ = false;
    return nullptr;
  }
  std::uint8_t* p = buf_.data() + size_;
  put16(p, type);
  put16(p + 2, static_cast<std::uint16_t>(len));
  std::memset(p + 4 + len, 0, padded - len);
  size_ += 4 + padded;
  put16(buf_.data() + 2, static_cast<std::uint16_t>(size_ - kHeaderSize));
  return p + 4;
}

void StunBuilder::add(std::uint16_t type, Bytes value) {
  if (auto* p = reserve(type, value.size()); p && !value.empty()) std::memcpy(p, value.data(), value.size());
}

void StunBuilder::add_u32(std::uint16_t type, std::uint32_t value) {
  if (auto* p = reserve(type, 4)) put32(p, value);
}

void StunBuilder::add_text(std::uint16_t type, std::string_view text) {
  add(type, Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void StunBuilder::add_xor_address(std::uint16_t type, const Endpoint& raw) {
  Endpoint ep = unmap(raw);
  auto a = ep.address();
  std::uint16_t xport = ep.port() ^ static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (a.is_v4()) {
    if (auto* p = reserve(type, 8)) {
      p[0] = 0;
      p[1] = 0x01;
      put16(p + 2, xport);
      put32(p + 4, a.to_v4().to_uint() ^ kMagicCookie);
    }
  } else {
    if (auto* p = reserve(type, 20)) {
      p[0] = 0;
      p[1] = 0x02;
      put16(p + 2, xport);
      auto raw6 = a.to_v6().to_bytes();
      std::uint8_t mask[16];
      put32(mask, kMagicCookie);
      std::memcpy(mask + 4, tid_.data(), 12);
      for (std::size_t i = 0; i < 16; ++i) p[4 + i] = raw6[i] ^ mask[i];
    }
  }
}

void StunBuilder::add_error(int code, std::string_view reason) {
  if (auto* p = reserve(attr::ErrorCode, 4 + reason.size())) {
    p[0] = 0;
    p[1] = 0;
    p[2] = static_cast<std::uint8_t>((code / 100) & 0x07);
    p[3] = static_cast<std::uint8_t>(code % 100);
    std::memcpy(p + 4, reason.data(), reason.size());
  }
}

void StunBuilder::add_unknown(std::span<const std::uint16_t> types) {
  if (auto* p = reserve(attr::UnknownAttributes, types.size() * 2)) {
    for (std::size_t i = 0; i < types.size(); ++i) put16(p + 2 * i, types[i]);
  }
}

void StunBuilder::add_integrity(Bytes key) {
  std::size_t start = size_;
  if (auto* p = reserve(attr::MessageIntegrity, 20)) {
    auto mac = hmac_sha1(key, {Bytes(buf_.data(), start)});
    std::memcpy(p, mac.data(), 20);
  }
}

void StunBuilder::add_fingerprint() {
  std::size_t start = size_;
  if (auto* p = reserve(attr::Fingerprint, 4)) put32(p, crc32(Bytes(buf_.data(), start)) ^ 0x5354554E);
}

namespace {
struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// One prepared HMAC-SHA1 context per thread: after the first call, computing a MAC needs no
// allocation.
EVP_MAC_CTX* thread_hmac() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> ctx = [] {
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    std::unique_ptr<EVP_MAC_CTX, MacCtxDeleter> c(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  return ctx.get();
}
}  // namespace

std::array<std::uint8_t, 20> hmac_sha1(Bytes key, std::initializer_list<Bytes> parts) {
  std::array<std::uint8_t, 20> out{};
  EVP_MAC_CTX* ctx = thread_hmac();
  static const std::uint8_t empty = 0;
  if (ctx && EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), nullptr) == 1) {
    bool good = true;
    for (auto part : parts) {
      if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) good = false;
    }
    std::size_t len = 0;
    if (good && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == 20) return out;
  }
  // Without a working HMAC nothing can be authenticated; a zero MAC never matches a real one
  // by more than chance, and the failure is visible in every test.
  out.fill(0);
  return out;
}

IntegrityKey long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
  IntegrityKey key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  if (ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1) {
    EVP_DigestUpdate(ctx, username.data(), username.size());
    EVP_DigestUpdate(ctx, ":", 1);
    EVP_DigestUpdate(ctx, realm.data(), realm.size());
    EVP_DigestUpdate(ctx, ":", 1);
    EVP_DigestUpdate(ctx, password.data(), password.size());
    EVP_DigestFinal_ex(ctx, key.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
  return key;
}

bool check_integrity(const StunMessage& msg, Bytes key) {
  auto mi = msg.find(attr::MessageIntegrity);
  if (!mi || mi->value.size() != 20) return false;
  auto bytes = msg.bytes();
  std::uint8_t head[kHeaderSize];
  std::memcpy(head, bytes.data(), kHeaderSize);
  put16(head + 2, static_cast<std::uint16_t>(mi->offset + 4 + 20 - kHeaderSize));
  auto mac = hmac_sha1(key, {Bytes(head, kHeaderSize), bytes.subspan(kHeaderSize, mi->offset - kHeaderSize)});
  return CRYPTO_memcmp(mac.data(), mi->value.data(), 20) == 0;
}

namespace {
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();
}  // namespace

std::uint32_t crc32(Bytes data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool check_fingerprint(const StunMessage& msg) {
  auto fp = msg.find(attr::Fingerprint);
  if (!fp) return true;
  if (fp->value.size() != 4 || fp->offset + 8 != msg.bytes().size()) return false;
  return (crc32(msg.bytes().first(fp->offset)) ^ 0x5354554E) == get32(fp->value.data());
}

std::optional<ChannelData> parse_channel_data(Bytes b) {
  if (b.size() < kChannelDataHeader) return std::nullopt;
  std::uint16_t ch = get16(b.data());
  if (!valid_channel(ch)) return std::nullopt;
  std::size_t len = get16(b.data() + 2);
  if (kChannelDataHeader + len > b.size()) return std::nullopt;
  return ChannelData{ch, b.subspan(kChannelDataHeader, len)};
}

std::size_t binding_answer(Bytes req, const Endpoint& source, std::span<std::uint8_t> out) {
  if (req.size() < kHeaderSize || out.size() < 44) return 0;
  if (get16(req.data()) != 0x0001 || get32(req.data() + 4) != kMagicCookie) return 0;
  StunBuilder b(out, 0x0101, req.subspan(8, 12));
  b.add_xor_address(attr::XorMappedAddress, source);
  return b.size();
}

}  // namespace korvo::turn
