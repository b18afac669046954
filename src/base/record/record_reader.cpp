// One pass over the JSON text that reads straight into the described members. Reading the text
// itself (rather than a parsed value) keeps repeated keys visible.
#include "base/record/record_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/de_messages.hpp"
#include "base/unicode_text.hpp"

namespace korvo::json {

std::string Record::expecting() const {
  std::string out = "struct ";
  out += name_;
  return out;
}

std::string Record::expecting_elements() const {
  std::string out = "struct ";
  out += name_;
  out += " with ";
  out += std::to_string(fields_.size());
  out += fields_.size() == 1 ? " element" : " elements";
  return out;
}

ApiError invalid_request(std::string_view reader_message) {
  std::string msg = "Ungültige Anfrage: ";
  msg += reader_message;
  return ApiError(ErrorKind::BadRequest, std::move(msg));
}

namespace {

using Kind = TypeDesc::Kind;

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack.
constexpr int kDepthLimit = 128;

struct Number {
  enum class Type : std::uint8_t { Unsigned, Signed, Float } type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void store_signed(void* target, std::size_t size, std::int64_t v) {
  switch (size) {
    case 1: { auto x = static_cast<std::int8_t>(v); std::memcpy(target, &x, 1); break; }
    case 2: { auto x = static_cast<std::int16_t>(v); std::memcpy(target, &x, 2); break; }
    case 4: { auto x = static_cast<std::int32_t>(v); std::memcpy(target, &x, 4); break; }
    default: std::memcpy(target, &v, 8);
  }
}

void store_unsigned(void* target, std::size_t size, std::uint64_t v) {
  switch (size) {
    case 1: { auto x = static_cast<std::uint8_t>(v); std::memcpy(target, &x, 1); break; }
    case 2: { auto x = static_cast<std::uint16_t>(v); std::memcpy(target, &x, 2); break; }
    case 4: { auto x = static_cast<std::uint32_t>(v); std::memcpy(target, &x, 4); break; }
    default: std::memcpy(target, &v, 8);
  }
}

std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: return de::unexpected_bool(v.get<bool>());
    case T::number_integer: return de::unexpected_integer(v.get<std::int64_t>());
    case T::number_unsigned: return de::unexpected_unsigned(v.get<std::uint64_t>());
    case T::number_float: return de::unexpected_json_float(v.get<double>());
    case T::string: return de::unexpected_string(v.get_ref<const std::string&>());
    case T::array: return de::unexpected_sequence();
    case T::object: return de::unexpected_map();
    default: return de::unexpected_null();
  }
}

std::string describe(const Number& n) {
  switch (n.type) {
    case Number::Type::Unsigned: return de::unexpected_unsigned(n.u);
    case Number::Type::Signed: return de::unexpected_integer(n.i);
    case Number::Type::Float: break;
  }
  return de::unexpected_json_float(n.f);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::string error;

  bool finish() {
    skip_ws();
    if (p_ != end_) return fail("trailing characters");
    return true;
  }

  // Reads the value at the cursor into target, of type t.
  bool read(const TypeDesc& t, void* target) {
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    const char c = *p_;
    switch (t.kind) {
      case Kind::Optional:
        if (c == 'n') {
          if (!literal("null")) return false;
          t.reset(target);
          return true;
        }
        return read(*t.inner, t.emplace(target));
      case Kind::Bool:
        if (c == 't' || c == 'f') {
          const bool v = c == 't';
          if (!literal(v ? "true" : "false")) return false;
          *static_cast<bool*>(target) = v;
          return true;
        }
        return type_error(t.expected);
      case Kind::Signed:
      case Kind::Unsigned:
      case Kind::Float:
        if (c == '-' || is_digit(c)) {
          Number n;
          if (!number(n)) return false;
          return store_number(t, target, n);
        }
        return type_error(t.expected);
      case Kind::String:
        if (c == '"') return string(*static_cast<std::string*>(target));
        return type_error(t.expected);
      case Kind::Raw: {
        const char* start = p_;
        if (!skip()) return false;
        static_cast<RawJson*>(target)->text.assign(start, p_);
        return true;
      }
      case Kind::Json: return json(*static_cast<nlohmann::json*>(target));
      case Kind::Sequence: return sequence(t, target);
      case Kind::Record: return record(t.record(), target);
      case Kind::Enum: return word_enum(t, target);
    }
    return fail("expected value");
  }

  bool record(const Record& r, void* target) {
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '{') return record_object(r, static_cast<unsigned char*>(target));
    if (*p_ == '[') return record_array(r, static_cast<unsigned char*>(target));
    return type_error(r.expecting());
  }

  // Checks and steps over one value.
  bool skip() {
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    switch (*p_) {
      case 'n': return literal("null");
      case 't': return literal("true");
      case 'f': return literal("false");
      case '"': {
        scratch_.clear();
        return string(scratch_);
      }
      case '[': {
        if (!enter()) return false;
        bool first = true;
        bool has = false;
        while (true) {
          if (!next_element(first, has)) return false;
          if (!has) break;
          if (!skip()) return false;
        }
        ++p_;
        leave();
        return true;
      }
      case '{': {
        if (!enter()) return false;
        bool first = true;
        bool has = false;
        while (true) {
          if (!next_key(first, has, scratch_)) return false;
          if (!has) break;
          if (!skip()) return false;
        }
        leave();
        return true;
      }
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          Number n;
          return number(n);
        }
        return fail("expected value");
    }
  }

  bool json(nlohmann::json& out) {
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        out = nullptr;
        return literal("null");
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case '[': {
        if (!enter()) return false;
        out = nlohmann::json::array();
        bool first = true;
        bool has = false;
        while (true) {
          if (!next_element(first, has)) return false;
          if (!has) break;
          nlohmann::json e;
          if (!json(e)) return false;
          out.push_back(std::move(e));
        }
        ++p_;
        leave();
        return true;
      }
      case '{': {
        if (!enter()) return false;
        out = nlohmann::json::object();
        bool first = true;
        bool has = false;
        std::string key;
        while (true) {
          if (!next_key(first, has, key)) return false;
          if (!has) break;
          nlohmann::json v;
          if (!json(v)) return false;
          out[key] = std::move(v);
        }
        leave();
        return true;
      }
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          Number n;
          if (!number(n)) return false;
          switch (n.type) {
            case Number::Type::Unsigned: out = n.u; break;
            case Number::Type::Signed: out = n.i; break;
            case Number::Type::Float: out = n.f; break;
          }
          return true;
        }
        return fail("expected value");
    }
  }

 private:
  bool fail(std::string msg) {
    error = std::move(msg);
    return false;
  }

  void skip_ws() {
    while (p_ != end_ && is_ws(*p_)) ++p_;
  }

  bool enter() {
    if (++depth_ > kDepthLimit) return fail("recursion limit exceeded");
    ++p_;
    return true;
  }
  void leave() { --depth_; }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ != c) return fail("expected ident");
      ++p_;
    }
    return true;
  }

  // Describes the value at the cursor for an "invalid type" message and fails with it.
  bool type_error(std::string_view expected) {
    std::string found;
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        found = de::unexpected_null();
        break;
      case 't':
      case 'f': {
        const bool v = *p_ == 't';
        if (!literal(v ? "true" : "false")) return false;
        found = de::unexpected_bool(v);
        break;
      }
      case '"': {
        std::string s;
        if (!string(s)) return false;
        found = de::unexpected_string(s);
        break;
      }
      case '[': found = de::unexpected_sequence(); break;
      case '{': found = de::unexpected_map(); break;
      default:
        if (*p_ == '-' || is_digit(*p_)) {
          Number n;
          if (!number(n)) return false;
          found = describe(n);
          break;
        }
        return fail("expected value");
    }
    return fail(de::invalid_type(found, expected));
  }

  // Moves to the next element of an open array. has turns false at the closing bracket,
  // which stays unread.
  bool next_element(bool& first, bool& has) {
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a list");
    if (*p_ == ']') {
      has = false;
      return true;
    }
    if (!first) {
      if (*p_ != ',') return fail("expected `,` or `]`");
      ++p_;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ == ']') return fail("trailing comma");
    }
    first = false;
    has = true;
    return true;
  }

  // Moves to the next member of an open object and reads its key and colon. has turns false
  // after the closing brace, which is consumed.
  bool next_key(bool& first, bool& has, std::string& key) {
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      has = false;
      return true;
    }
    if (!first) {
      if (*p_ != ',') return fail("expected `,` or `}`");
      ++p_;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ == '}') return fail("trailing comma");
    }
    first = false;
    if (*p_ != '"') return fail("key must be a string");
    key.clear();
    if (!string(key)) return false;
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ != ':') return fail("expected `:`");
    ++p_;
    has = true;
    return true;
  }

  bool record_object(const Record& r, unsigned char* base) {
    if (!enter()) return false;
    const auto fields = r.fields();
    std::vector<bool> seen(fields.size());
    bool first = true;
    bool has = false;
    std::string key;
    while (true) {
      if (!next_key(first, has, key)) return false;
      if (!has) break;
      std::size_t idx = 0;
      while (idx < fields.size() && fields[idx].name != key) ++idx;
      if (idx == fields.size()) {
        if (!skip()) return false;
        continue;
      }
      const FieldDesc& f = fields[idx];
      if (seen[idx]) return fail(de::duplicate_field(f.name));
      seen[idx] = true;
      if (!read(*f.type, base + f.offset)) return false;
    }
    leave();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i] || fields[i].has_default) continue;
      if (fields[i].type->kind == Kind::Optional) {
        fields[i].type->reset(base + fields[i].offset);
        continue;
      }
      return fail(de::missing_field(fields[i].name));
    }
    return true;
  }

  bool record_array(const Record& r, unsigned char* base) {
    if (!enter()) return false;
    const auto fields = r.fields();
    bool first = true;
    bool has = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (has && !next_element(first, has)) return false;
      if (!has) {
        if (fields[i].has_default) continue;
        return fail(de::invalid_length(i, r.expecting_elements()));
      }
      if (!read(*fields[i].type, base + fields[i].offset)) return false;
    }
    std::uint64_t count = fields.size();
    while (has) {
      if (!next_element(first, has)) return false;
      if (!has) break;
      if (!skip()) return false;
      ++count;
    }
    ++p_;
    leave();
    if (count > fields.size()) return fail(de::invalid_length(count, "fewer elements in array"));
    return true;
  }

  bool sequence(const TypeDesc& t, void* target) {
    if (*p_ != '[') return type_error(t.expected);
    if (!enter()) return false;
    t.reset(target);
    bool first = true;
    bool has = false;
    while (true) {
      if (!next_element(first, has)) return false;
      if (!has) break;
      if (!read(*t.inner, t.emplace(target))) return false;
    }
    ++p_;
    leave();
    return true;
  }

  bool word_enum(const TypeDesc& t, void* target) {
    const auto words = t.variants();
    auto store = [&](std::string_view word) {
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == word) {
          store_unsigned(target, t.size, i);
          return true;
        }
      }
      return fail(de::unknown_variant(word, words));
    };
    if (*p_ == '"') {
      std::string word;
      if (!string(word)) return false;
      return store(word);
    }
    if (*p_ == '{') {
      // The externally tagged form {"word": null} of a word without data.
      nlohmann::json map;
      if (!json(map)) return false;
      if (map.size() != 1) return fail(de::invalid_value(de::unexpected_map(), "map with a single key"));
      const auto& [word, value] = *map.get_ref<const nlohmann::json::object_t&>().begin();
      if (!store(word)) return false;
      if (!value.is_null()) return fail(de::invalid_type(describe(value), "unit"));
      return true;
    }
    return type_error(t.expected);
  }

  bool store_number(const TypeDesc& t, void* target, const Number& n) {
    using NT = Number::Type;
    if (t.kind == Kind::Float) {
      double v = n.type == NT::Unsigned ? static_cast<double>(n.u) : n.type == NT::Signed ? static_cast<double>(n.i) : n.f;
      if (t.size == 4) {
        auto f = static_cast<float>(v);
        std::memcpy(target, &f, 4);
      } else {
        std::memcpy(target, &v, 8);
      }
      return true;
    }
    if (n.type == NT::Float) return fail(de::invalid_type(describe(n), t.expected));
    if (t.kind == Kind::Signed) {
      if (n.type == NT::Unsigned) {
        if (n.u > t.max) return fail(de::invalid_value(describe(n), t.expected));
        store_signed(target, t.size, static_cast<std::int64_t>(n.u));
      } else {
        if (n.i < t.min) return fail(de::invalid_value(describe(n), t.expected));
        store_signed(target, t.size, n.i);
      }
      return true;
    }
    // Unsigned
    if (n.type == NT::Signed || n.u > t.max) return fail(de::invalid_value(describe(n), t.expected));
    store_unsigned(target, t.size, n.u);
    return true;
  }

  // A number token: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?. Integers without fraction
  // or exponent are kept exactly when they fit 64 bits; everything else is a double.
  bool number(Number& n) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return fail("invalid number");
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return fail("invalid number");
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a value");
      if (!is_digit(*p_)) return fail("invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail("EOF while parsing a value");
      if (!is_digit(*p_)) return fail("invalid number");
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (!is_float) {
      const char* digits = start + (negative ? 1 : 0);
      std::uint64_t mag = 0;
      auto res = std::from_chars(digits, int_end, mag);
      if (res.ec == std::errc{}) {
        if (!negative) {
          n.type = Number::Type::Unsigned;
          n.u = mag;
          return true;
        }
        if (mag == 0) {
          // "-0" has no integer form of its own.
          n.type = Number::Type::Float;
          n.f = -0.0;
          return true;
        }
        if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          n.type = Number::Type::Signed;
          n.i = static_cast<std::int64_t>(0 - mag);
          return true;
        }
      }
    }
    return to_double(start, p_, n);
  }

  bool to_double(const char* start, const char* stop, Number& n) {
    n.type = Number::Type::Float;
    auto res = std::from_chars(start, stop, n.f);
    if (res.ec == std::errc{} && std::isfinite(n.f)) return true;
    // Out of range: overflow is refused, underflow becomes zero.
    std::string copy(start, stop);
    const double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return fail("number out of range");
    n.f = v;
    return true;
  }

  // A string token at the cursor (which stands on the opening quote), unescaped into out.
  bool string(std::string& out) {
    ++p_;
    while (true) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        const std::size_t len = utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (len == 0) return fail("invalid unicode code point");
        out.append(p_, len);
        p_ += len;
        continue;
      }
      // Backslash.
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a string");
      switch (*p_++) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_ == end_) return fail("EOF while parsing a string");
            if (*p_ != '\\') {
              ++p_;
              return fail("unexpected end of hex escape");
            }
            ++p_;
            if (p_ == end_) return fail("EOF while parsing a string");
            if (*p_ != 'u') {
              ++p_;
              return fail("unexpected end of hex escape");
            }
            ++p_;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  bool hex4(std::uint32_t& cp) {
    for (int k = 0; k < 4; ++k) {
      if (p_ == end_) return fail("EOF while parsing a string");
      const int h = hex_value(*p_++);
      if (h < 0) return fail("invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::string scratch_;
};

}  // namespace

namespace detail {

std::optional<std::string> read_into(const Record& r, void* out, std::string_view text) {
  Reader reader(text);
  if (!reader.record(r, out) || !reader.finish()) return std::move(reader.error);
  return std::nullopt;
}

}  // namespace detail

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  Reader reader(text);
  nlohmann::json out;
  if (!reader.json(out) || !reader.finish()) return std::unexpected(std::move(reader.error));
  return out;
}

std::optional<std::string> check_json(std::string_view text) {
  Reader reader(text);
  if (!reader.skip() || !reader.finish()) return std::move(reader.error);
  return std::nullopt;
}

}  // namespace korvo::json
