#include "base/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>
#include <string_view>

namespace korvo {

namespace {
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
static_assert(kCodeAlphabet.size() == 32, "a byte masked to 5 bits indexes the alphabet without bias");
}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      throw std::runtime_error("secure random source failed");
    }
    done += chunk;
  }
  return out;
}

std::string random_hex(std::size_t nbytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto bytes = random_bytes(nbytes);
  std::string out;
  out.reserve(nbytes * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string random_code(std::size_t len) {
  const auto bytes = random_bytes(len);
  std::string out;
  out.reserve(len);
  for (std::uint8_t b : bytes) out.push_back(kCodeAlphabet[b & 31]);
  return out;
}

}  // namespace korvo
