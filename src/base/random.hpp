#pragma once
// Identifiers and secrets from the operating system's secure random source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvo {

// n bytes from the secure random source. A failing source cannot be worked around:
// it throws std::runtime_error, which ends the calling task.
std::vector<std::uint8_t> random_bytes(std::size_t n);

// nbytes random bytes as 2 * nbytes lower-case hexadecimal characters.
std::string random_hex(std::size_t nbytes);

// len characters of the invite alphabet "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"; every
// character is uniformly distributed.
std::string random_code(std::size_t len);

}  // namespace korvo
