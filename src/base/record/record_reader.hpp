#pragma once
// Reading request records from JSON text.
//
// A record is a plain struct with a static table of its members, declared once next to it:
//
//   struct SendReq {
//     std::int64_t channel_id = 0;
//     std::string content;                        // may be left out: stays empty
//     std::optional<std::int64_t> reply_to;       // null or left out: none
//     std::vector<std::string> attachments;
//     std::optional<std::string> nonce;
//     static const json::Record& record();
//   };
//
//   const json::Record& SendReq::record() {
//     static const json::Record r = json::describe<SendReq>("SendReq")
//         .field("channel_id", &SendReq::channel_id)
//         .field("content", &SendReq::content, json::defaulted)
//         .field("reply_to", &SendReq::reply_to)
//         .field("attachments", &SendReq::attachments, json::defaulted)
//         .field("nonce", &SendReq::nonce);
//     return r;
//   }
//
//   auto req = json::read_request<SendReq>(d);   // std::expected<SendReq, ApiError>
//
// The rules, the same for every record:
// - A JSON object supplies members by key, in any order. Keys the record does not declare are
//   skipped (their values must still be well-formed JSON); a declared key given twice fails with
//   "duplicate field `x`". A required member that is absent fails with "missing field `x`".
// - A JSON array supplies the members by position in declared order. An array that ends early
//   fails with "invalid length N, expected struct X with M elements" (N the position of the first
//   missing member that has no default); one that is too long with "invalid length N, expected
//   fewer elements in array" (N its length).
// - Any other JSON value, null included, fails with "invalid type: ..., expected struct X".
// - A std::optional member may be absent from an object and may be null; in the array form it
//   still needs its place (null for none) unless it is marked json::defaulted.
// - A member marked json::defaulted may be left out in both forms and then keeps the value the
//   struct gives it; sent as null it fails like any value of the wrong type.
// - Values of the wrong JSON type fail with "invalid type: {found}, expected {wanted}"; integers
//   outside the member's range with "invalid value: integer `300`, expected u8"; unknown words of
//   an enum with "unknown variant `x`, expected one of `a`, `b`". Integers never come from floats:
//   1.0 and 1e2 are floats.
// - Malformed JSON fails with the JSON reader's syntax messages ("EOF while parsing an object",
//   "trailing characters", ...). No message carries a line or column.
//
// Member types: bool; signed and unsigned integers of 8 to 64 bits; double and float;
// std::string; json::RawJson (the member's JSON text, unparsed); nlohmann::json (any value);
// std::optional and std::vector of these; nested records (types with a static record());
// enums whose words are given by an ADL function `std::span<const std::string_view>
// variant_names(E)` listing the words in the order of the enumerators 0, 1, 2, ...
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error/api_error.hpp"

namespace korvo::json {

// The text of one well-formed JSON value, kept as it was sent; "null" when absent.
struct RawJson {
  std::string text = "null";
  bool is_null() const { return text == "null"; }
  bool operator==(const RawJson&) const = default;
};

class Record;

// How the reader treats one member type. Built at compile time from the member's C++ type.
struct TypeDesc {
  enum class Kind : std::uint8_t { Bool, Signed, Unsigned, Float, String, Raw, Json, Optional, Sequence, Record, Enum };
  Kind kind = Kind::Bool;
  std::uint8_t size = 0;             // bytes of an integer, float or enum
  std::string_view expected{};       // how messages name a wanted value of this type
  std::int64_t min = 0;              // Signed: the range
  std::uint64_t max = 0;             // Signed, Unsigned: the largest value
  const TypeDesc* inner = nullptr;   // Optional, Sequence: the element
  void* (*emplace)(void*) = nullptr; // Optional: engage, Sequence: append; returns the new element
  void (*reset)(void*) = nullptr;    // Optional: disengage, Sequence: clear
  const Record& (*record)() = nullptr;
  std::span<const std::string_view> (*variants)() = nullptr;
};

struct FieldDesc {
  std::string_view name;
  const TypeDesc* type = nullptr;
  std::size_t offset = 0;
  bool has_default = false;
};

class Record {
 public:
  explicit Record(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }
  std::span<const FieldDesc> fields() const { return fields_; }
  // "struct SendReq"
  std::string expecting() const;
  // "struct SendReq with 5 elements"
  std::string expecting_elements() const;
  void add(FieldDesc f) { fields_.push_back(f); }

 private:
  std::string_view name_;
  std::vector<FieldDesc> fields_;
};

// Marks a member that may be left out (and then keeps its in-class value).
struct DefaultedTag {};
inline constexpr DefaultedTag defaulted{};

namespace detail {

template <class T>
struct optional_of {
  static constexpr bool value = false;
};
template <class T>
struct optional_of<std::optional<T>> {
  static constexpr bool value = true;
};
template <class T>
struct vector_of {
  static constexpr bool value = false;
};
template <class T>
struct vector_of<std::vector<T>> {
  static constexpr bool value = true;
};

template <class T>
concept Described = requires {
  { T::record() } -> std::same_as<const Record&>;
};
template <class T>
concept WordEnum = std::is_enum_v<T> && requires(T t) {
  { variant_names(t) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <class M>
void* emplace_optional(void* p) {
  return &static_cast<M*>(p)->emplace();
}
template <class M>
void reset_optional(void* p) {
  static_cast<M*>(p)->reset();
}
template <class M>
void* emplace_vector(void* p) {
  return &static_cast<M*>(p)->emplace_back();
}
template <class M>
void reset_vector(void* p) {
  static_cast<M*>(p)->clear();
}
template <class E>
std::span<const std::string_view> enum_words() {
  return variant_names(E{});
}

constexpr std::string_view int_name(bool is_signed, std::size_t size) {
  switch (size) {
    case 1: return is_signed ? "i8" : "u8";
    case 2: return is_signed ? "i16" : "u16";
    case 4: return is_signed ? "i32" : "u32";
    default: return is_signed ? "i64" : "u64";
  }
}

template <class>
inline constexpr bool unsupported = false;

template <class M>
constexpr TypeDesc make_type();

template <class M>
inline constexpr TypeDesc type_desc = make_type<M>();

template <class M>
constexpr TypeDesc make_type() {
  using K = TypeDesc::Kind;
  TypeDesc t;
  if constexpr (std::is_same_v<M, bool>) {
    t.kind = K::Bool;
    t.expected = "a boolean";
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    static_assert(sizeof(M) <= 8);
    t.kind = K::Signed;
    t.size = sizeof(M);
    t.expected = int_name(true, sizeof(M));
    t.min = std::numeric_limits<M>::min();
    t.max = static_cast<std::uint64_t>(std::numeric_limits<M>::max());
  } else if constexpr (std::is_integral_v<M> && std::is_unsigned_v<M>) {
    static_assert(sizeof(M) <= 8);
    t.kind = K::Unsigned;
    t.size = sizeof(M);
    t.expected = int_name(false, sizeof(M));
    t.max = std::numeric_limits<M>::max();
  } else if constexpr (std::is_same_v<M, double> || std::is_same_v<M, float>) {
    t.kind = K::Float;
    t.size = sizeof(M);
    t.expected = sizeof(M) == 8 ? "f64" : "f32";
  } else if constexpr (std::is_same_v<M, std::string>) {
    t.kind = K::String;
    t.expected = "a string";
  } else if constexpr (std::is_same_v<M, RawJson>) {
    t.kind = K::Raw;
    t.expected = "any valid JSON value";
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    t.kind = K::Json;
    t.expected = "any valid JSON value";
  } else if constexpr (optional_of<M>::value) {
    t.kind = K::Optional;
    t.inner = &type_desc<typename M::value_type>;
    t.expected = t.inner->expected;
    t.emplace = &emplace_optional<M>;
    t.reset = &reset_optional<M>;
  } else if constexpr (vector_of<M>::value) {
    t.kind = K::Sequence;
    t.inner = &type_desc<typename M::value_type>;
    t.expected = "a sequence";
    t.emplace = &emplace_vector<M>;
    t.reset = &reset_vector<M>;
  } else if constexpr (Described<M>) {
    t.kind = K::Record;
    t.record = &M::record;
  } else if constexpr (WordEnum<M>) {
    t.kind = K::Enum;
    t.size = sizeof(M);
    t.expected = "string or map";
    t.variants = &enum_words<M>;
  } else {
    static_assert(unsupported<M>, "this member type cannot be read from JSON");
  }
  return t;
}

// Reads text into *out, which r describes. Returns the reader's message on failure.
std::optional<std::string> read_into(const Record& r, void* out, std::string_view text);

}  // namespace detail

// Builds the table of a record from member pointers.
template <class T>
class Describe {
 public:
  explicit Describe(std::string_view name) : record_(name) {}

  template <class M>
  Describe& field(std::string_view name, M T::*member) {
    return add(name, member, false);
  }
  template <class M>
  Describe& field(std::string_view name, M T::*member, DefaultedTag) {
    return add(name, member, true);
  }

  operator Record() const { return record_; }

 private:
  template <class M>
  Describe& add(std::string_view name, M T::*member, bool has_default) {
    const auto* base = reinterpret_cast<const unsigned char*>(&probe_);
    const auto* at = reinterpret_cast<const unsigned char*>(&(probe_.*member));
    record_.add(FieldDesc{name, &detail::type_desc<M>, static_cast<std::size_t>(at - base), has_default});
    return *this;
  }

  Record record_;
  T probe_{};
};

template <class T>
Describe<T> describe(std::string_view name) {
  return Describe<T>(name);
}

// Reads one record from JSON text; the failure is the reader's message.
template <detail::Described T>
std::expected<T, std::string> read(std::string_view text) {
  T out{};
  if (auto err = detail::read_into(T::record(), &out, text)) return std::unexpected(std::move(*err));
  return out;
}

// The payload rule of every operation: a payload that does not fit its record answers
// BAD_REQUEST "Ungültige Anfrage: {}" with the reader's message.
ApiError invalid_request(std::string_view reader_message);

template <detail::Described T>
std::expected<T, ApiError> read_request(std::string_view text) {
  T out{};
  if (auto err = detail::read_into(T::record(), &out, text)) return std::unexpected(invalid_request(*err));
  return out;
}
template <detail::Described T>
std::expected<T, ApiError> read_request(const RawJson& d) {
  return read_request<T>(std::string_view(d.text));
}

// Parses any JSON value (a repeated key keeps its last value), or checks text without keeping it.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);
std::optional<std::string> check_json(std::string_view text);

}  // namespace korvo::json

namespace korvo {
// The former name of the reader's namespace, for code written before it moved to korvo::json;
// new code says json::.
namespace rec = json;
}  // namespace korvo
