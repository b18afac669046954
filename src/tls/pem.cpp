// PEM text in and out, and certificate fingerprints.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "base/base64.hpp"
#include "tls/tls.hpp"

namespace korvo::tls {
namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The label of a "-----BEGIN X-----" or "-----END X-----" line, when the line is one.
std::optional<std::string_view> marker_label(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size() + kDashes.size() || !line.starts_with(prefix) || !line.ends_with(kDashes)) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

// Standard Base64 with padding; the error describes the first fault.
std::optional<std::string> decode_base64(std::string_view text, std::vector<unsigned char>& out) {
  if (text.size() % 4 != 0) return "length " + std::to_string(text.size()) + " is not a multiple of 4";
  out.clear();
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[static_cast<std::size_t>(k)] = 0;
        continue;
      }
      if (pad > 0 || (v[static_cast<std::size_t>(k)] = base64_value(c)) < 0) {
        return "invalid character '" + std::string(1, c) + "' at offset " + std::to_string(i + static_cast<std::size_t>(k));
      }
    }
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<unsigned char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(n >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(n));
  }
  return std::nullopt;
}

}  // namespace

std::string certificate_fingerprint(std::span<const unsigned char> der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::expected<std::string, std::string> parse_certificate_pem(std::string_view pem) {
  std::optional<std::string_view> label;  // set while inside a section
  std::string body;
  std::size_t line_no = 0;
  std::size_t begin_line = 0;
  std::vector<unsigned char> der;

  std::size_t pos = 0;
  while (pos <= pem.size()) {
    std::size_t nl = pem.find('\n', pos);
    if (nl == std::string_view::npos) nl = pem.size();
    const std::string_view line = trim(pem.substr(pos, nl - pos));
    pos = nl + 1;
    ++line_no;

    if (!label) {
      if (auto begin = marker_label(line, kBeginPrefix)) {
        label = begin;
        begin_line = line_no;
        body.clear();
      }
      continue;
    }
    if (auto end = marker_label(line, kEndPrefix)) {
      if (*end != *label) {
        return std::unexpected("Zertifikat ungültig: END line in line " + std::to_string(line_no) + " is labelled \"" +
                               std::string(*end) + "\", the section begun in line " + std::to_string(begin_line) +
                               " is \"" + std::string(*label) + "\"");
      }
      if (auto fault = decode_base64(body, der)) {
        return std::unexpected("Zertifikat ungültig: invalid Base64 in section \"" + std::string(*label) +
                               "\" begun in line " + std::to_string(begin_line) + ": " + *fault);
      }
      if (*label == "CERTIFICATE") return certificate_fingerprint(der);
      label.reset();
      continue;
    }
    if (marker_label(line, kBeginPrefix)) break;  // a section that never ended
    body.append(line);
  }
  if (label) {
    return std::unexpected("Zertifikat ungültig: section \"" + std::string(*label) + "\" begun in line " +
                           std::to_string(begin_line) + " has no END line");
  }
  return std::unexpected(std::string("Zertifikatsdatei enthält kein Zertifikat"));
}

std::string encode_pem(std::string_view label, std::span<const unsigned char> der) {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(), static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));

  std::string out;
  out.reserve(b64.size() + b64.size() / 32 + 2 * label.size() + 40);
  out.append(kBeginPrefix).append(label).append(kDashes).append("\r\n");
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).append("\r\n");
  }
  out.append(kEndPrefix).append(label).append(kDashes).append("\r\n");
  return out;
}

}  // namespace korvo::tls
