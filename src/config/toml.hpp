#pragma once
// A TOML 1.1.0 reader that keeps, for every value and table with text of its own, the byte
// range it came from, so that a failed read can show the operator where the fault is.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::config::toml {

// Byte offsets [begin, end) into the parsed text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

struct Datetime {
  enum class Kind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };
  Kind kind = Kind::LocalDate;
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC; OffsetDateTime only ("Z" is 0)
  bool operator==(const Datetime&) const = default;
};

enum class Type : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

struct Value;

// A table keeps its keys in document order.
struct Table {
  std::vector<std::string> keys;
  std::vector<Span> key_spans;
  std::vector<Value> values;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  std::size_t size() const { return keys.size(); }
};

struct Value {
  Type type = Type::Table;
  // Absent for what has no text of its own: the root, tables that a header or a dotted key
  // brings into being on the way to another key, and arrays of tables. Tables defined by a
  // header carry the header's span.
  std::optional<Span> span;

  std::string string;
  std::int64_t integer = 0;
  double floating = 0.0;
  bool boolean = false;
  Datetime datetime;
  std::vector<Value> array;
  Table table;

  // How the node came to be; the parser needs it to refuse redefinitions.
  enum class Origin : std::uint8_t { Literal, Implicit, Header, Dotted, ArrayOfTables };
  Origin origin = Origin::Literal;
  bool frozen = false;      // inline tables, static arrays and everything inside them
  std::uint32_t scope = 0;  // the section a dotted table was made in
};

struct Error {
  std::string message;
  std::optional<Span> span;
  std::vector<std::string> keys;  // the key path of an error that has no span
};

// Parses a whole document. The result is the root table. A UTF-8 byte-order mark is not
// expected here; strip_bom removes it first so that spans match the text the caller shows.
std::expected<Value, Error> parse(std::string_view text);

// The text without a leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view text);


// The operator's view of an error: with a span, the five-line frame
//   TOML parse error at line L, column C / gutter / source line / carets / message
// (column counted in characters); without one, the message and, when a key path is known,
// "in `a.b`". Every line ends with LF.
std::string render_error(std::string_view text, const Error& error);

// "a string", "an integer", ... for messages about a node.
std::string_view type_phrase(Type type);

}  // namespace korvo::config::toml
