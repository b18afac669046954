#include "base/password/password.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/blocking.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/unicode_text.hpp"

namespace korvo::auth {

namespace {

constexpr std::string_view kTarget = "quill_server::auth";
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Stored settings beyond these are refused rather than computed: a tampered or foreign
// row must not make one login claim gigabytes of memory or minutes of CPU.
constexpr std::uint32_t kMaxMemoryKib = 262144;  // 256 MiB
constexpr std::uint32_t kMaxPasses = 16;
constexpr std::uint32_t kMaxLanes = 16;

// Used for nothing but the dummy hash (26 characters).
constexpr std::string_view kDummyPassword = "korvo-dummy-pw-7Qx2Lm9Vb4T";
static_assert(kDummyPassword.size() == 26);

// At most one Argon2 computation per processor at once, whatever pool runs it.
std::counting_semaphore<4096>& argon2_gate() {
  static std::counting_semaphore<4096> gate(
      static_cast<std::ptrdiff_t>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1u, 4096u)));
  return gate;
}

struct GateHold {
  GateHold() { argon2_gate().acquire(); }
  ~GateHold() { argon2_gate().release(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
};

bool parse_u32(std::string_view s, std::uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool is_b64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

struct Phc {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint32_t m = kMemoryKib;
  std::uint32_t t = kPasses;
  std::uint32_t p = kLanes;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

std::optional<Phc> parse_phc(std::string_view text) {
  if (text.empty() || text.front() != '$') return std::nullopt;
  auto fields = split(text.substr(1), '$');
  if (fields.size() < 3 || fields.size() > 5) return std::nullopt;
  std::size_t i = 0;
  std::string_view alg = fields[i++];
  if (alg.empty() || alg.size() > 32) return std::nullopt;
  for (char c : alg) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  }
  Phc phc;
  if (alg == "argon2d") phc.type = Argon2_d;
  else if (alg == "argon2i") phc.type = Argon2_i;
  else if (alg == "argon2id") phc.type = Argon2_id;
  else return std::nullopt;

  std::size_t remaining = fields.size() - i;
  if (remaining > 2 && fields[i].starts_with("v=")) {
    std::uint32_t v = 0;
    if (!parse_u32(fields[i].substr(2), v)) return std::nullopt;
    if (v != ARGON2_VERSION_10 && v != ARGON2_VERSION_13) return std::nullopt;
    phc.version = v;
    ++i;
    remaining = fields.size() - i;
  }
  if (remaining > 2 && fields[i].find('=') != std::string_view::npos) {
    for (auto pair : split(fields[i], ',')) {
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      auto name = pair.substr(0, eq);
      auto value = pair.substr(eq + 1);
      if (name == "m") {
        if (!parse_u32(value, phc.m)) return std::nullopt;
      } else if (name == "t") {
        if (!parse_u32(value, phc.t)) return std::nullopt;
      } else if (name == "p") {
        if (!parse_u32(value, phc.p)) return std::nullopt;
      } else if (name == "keyid") {
        auto d = base64_decode_nopad(value);
        if (!d || d->size() > 8) return std::nullopt;
      } else if (name == "data") {
        auto d = base64_decode_nopad(value);
        if (!d || d->size() > 32) return std::nullopt;
        phc.data = std::move(*d);
      } else {
        return std::nullopt;
      }
    }
    ++i;
    remaining = fields.size() - i;
  }
  if (remaining != 2) return std::nullopt;
  std::string_view salt_text = fields[i];
  if (salt_text.size() < 4 || salt_text.size() > 64) return std::nullopt;
  for (char c : salt_text) {
    if (!is_b64_char(c)) return std::nullopt;
  }
  auto salt = base64_decode_nopad(salt_text);
  auto hash = base64_decode_nopad(fields[i + 1]);
  if (!salt || !hash) return std::nullopt;
  if (hash->size() < 10 || hash->size() > 64) return std::nullopt;
  phc.salt = std::move(*salt);
  phc.hash = std::move(*hash);
  // Valid Argon2 settings.
  if (phc.t < 1 || phc.p < 1 || phc.p > 0xFFFFFF) return std::nullopt;
  if (phc.m < 8 || static_cast<std::uint64_t>(phc.m) < 8ull * phc.p) return std::nullopt;
  if (phc.salt.size() < ARGON2_MIN_SALT_LENGTH) return std::nullopt;
  return phc;
}

}  // namespace

std::expected<void, ApiError> check_password_rules(std::string_view password) {
  if (count_chars(password) < 8) {
    return std::unexpected(ApiError(ErrorKind::Validation, "Passwort muss mindestens 8 Zeichen lang sein"));
  }
  if (password.size() > 256) return std::unexpected(ApiError(ErrorKind::Validation, "Passwort ist zu lang"));
  return {};
}

std::expected<std::string, ApiError> hash_password(std::string_view password) {
  std::vector<std::uint8_t> salt;
  try {
    salt = random_bytes(kSaltBytes);
  } catch (const std::exception& e) {
    log::error(kTarget, "password hashing failed", {{"error", std::string_view(e.what())}});
    return std::unexpected(ApiError::internal());
  }
  std::size_t len = argon2_encodedlen(kPasses, kMemoryKib, kLanes, kSaltBytes, kHashBytes, Argon2_id);
  std::string encoded(len, '\0');
  int rc;
  {
    GateHold hold;
    rc = argon2id_hash_encoded(kPasses, kMemoryKib, kLanes, password.data(), password.size(), salt.data(),
                               salt.size(), kHashBytes, encoded.data(), encoded.size());
  }
  if (rc != ARGON2_OK) {
    log::error(kTarget, "password hashing failed", {{"error", std::string_view(argon2_error_message(rc))}});
    return std::unexpected(ApiError::internal());
  }
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

bool verify_password(std::string_view password, std::string_view phc_text) {
  if (phc_text.empty()) return false;
  auto phc = parse_phc(phc_text);
  if (!phc) return false;
  if (phc->m > kMaxMemoryKib || phc->t > kMaxPasses || phc->p > kMaxLanes) return false;
  std::vector<std::uint8_t> out(phc->hash.size());
  std::string pwd(password);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = phc->salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(phc->salt.size());
  ctx.ad = phc->data.empty() ? nullptr : phc->data.data();
  ctx.adlen = static_cast<std::uint32_t>(phc->data.size());
  ctx.t_cost = phc->t;
  ctx.m_cost = phc->m;
  ctx.lanes = phc->p;
  ctx.threads = 1;
  ctx.version = phc->version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc;
  {
    GateHold hold;
    rc = argon2_ctx(&ctx, phc->type);
  }
  OPENSSL_cleanse(pwd.data(), pwd.size());
  if (rc != ARGON2_OK) return false;
  return CRYPTO_memcmp(out.data(), phc->hash.data(), out.size()) == 0;
}

const std::string& dummy_password_hash() {
  static std::once_flag once;
  static std::string value;
  std::call_once(once, [] {
    auto h = hash_password(kDummyPassword);
    if (h) value = std::move(*h);
  });
  return value;
}

boost::asio::awaitable<std::optional<std::expected<std::string, ApiError>>> spawn_hash_password(
    boost::asio::thread_pool& pool, std::string password) {
  auto job1 = [pw = std::move(password)]() mutable {
    auto r = hash_password(pw);
    OPENSSL_cleanse(pw.data(), pw.size());
    return r;
  };
  co_return co_await on_blocking_pool(pool, std::move(job1));
}

boost::asio::awaitable<std::optional<bool>> spawn_verify_password(boost::asio::thread_pool& pool,
                                                                  std::string password,
                                                                  std::optional<std::string> phc) {
  auto job2 = [pw = std::move(password), phc = std::move(phc)]() mutable {
    // The dummy hash is made here, on the blocking pool, the first time an unknown name needs it.
    bool ok = verify_password(pw, phc ? std::string_view(*phc) : std::string_view(dummy_password_hash()));
    OPENSSL_cleanse(pw.data(), pw.size());
    return ok;
  };
  co_return co_await on_blocking_pool(pool, std::move(job2));
}

}  // namespace korvo::auth
