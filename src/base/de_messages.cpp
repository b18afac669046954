#include "base/de_messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace korvo::de {
namespace {

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out += '`';
    out += names[0];
    out += '`';
  } else if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
  } else {
    out += "one of ";
    bool first = true;
    for (auto n : names) {
      if (!first) out += ", ";
      first = false;
      out += '`';
      out += n;
      out += '`';
    }
  }
  return out;
}

void append_hex_escape(std::string& out, std::uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

}  // namespace

std::string unexpected_string(std::string_view s) { return "string " + quoted_debug(s); }
std::string unexpected_integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string unexpected_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string unexpected_float(double v) { return "floating point `" + float_text(v) + "`"; }
std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string unexpected_sequence() { return "sequence"; }
std::string unexpected_map() { return "map"; }
std::string unexpected_datetime() { return "datetime"; }
std::string unexpected_null() { return "null"; }

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid type: ";
  out += unexpected;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string out = "invalid value: ";
  out += unexpected;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::uint64_t len, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(len) + ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  out += '`';
  return out;
}

std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  return unknown_variant(variant, std::span<const std::string_view>(expected.begin(), expected.size()));
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out += variant;
  out += "`, ";
  if (expected.size() == 0) {
    out += "there are no variants";
  } else {
    out += "expected ";
    out += one_of(expected);
  }
  return out;
}

std::string unknown_field(std::string_view field, std::initializer_list<std::string_view> expected) {
  std::string out = "unknown field `";
  out += field;
  out += "`, ";
  if (expected.size() == 0) {
    out += "there are no fields";
  } else {
    out += "expected ";
    out += one_of(std::span<const std::string_view>(expected.begin(), expected.size()));
  }
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits that read back exactly come from the scientific form; they are then
  // placed without an exponent. (The fixed form would spell out the exact binary value of a
  // large number, 49999999999999995805696 for 5e22.)
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // digits d1 d2 d3 ... mean d1.d2d3... times ten to the exponent.
  long point = static_cast<long>(exponent) + 1;
  auto len = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// Splits the shortest round-trip form of a finite, non-zero magnitude into its digits and the
// decimal exponent of the first digit (digits d1 d2 ... mean d1.d2... times ten to it).
static void shortest_digits(double v, std::string& digits, int& exponent) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sci.find('e');
  digits.clear();
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
}

std::string shortest_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  if (v == 0) return out + "0.0";
  std::string digits;
  int exponent = 0;
  shortest_digits(std::fabs(v), digits, exponent);
  const long len = static_cast<long>(digits.size());
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const long k = point - len;                          // the value is digits times 10^k
  if (k >= 0 && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

std::string unexpected_json_float(double v) { return "floating point `" + shortest_float_text(v) + "`"; }

std::string quoted_debug(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_hex_escape(out, c);
      ++i;
      continue;
    }
    // C1 controls U+0080..U+009F arrive as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        append_hex_escape(out, d);
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace korvo::de
