/*
 * Parses TOML text into a tree of Value nodes and turns an error into a message that shows the
 * source line with a marker below it. parse() checks the encoding, then a single-use Parser moves
 * one cursor through the text while document() hands each line to a header or key/value handler.
 * These grow the tree in place, and the origin, scope and frozen marks on a node decide whether
 * later input may still add to it. A syntax error is thrown as Failure and becomes std::unexpected
 * in parse(). Spans are byte offsets, so render_error() needs the same text that was parsed.
 */
#include "config/toml.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/unicode_text.hpp"

namespace korvo::config::toml {
namespace {

// Nested arrays and inline tables are parsed recursively; a hostile file must not be able
// to exhaust the stack.
constexpr int kMaxDepth = 128;

// A type of its own lets parse() catch exactly these errors; others, such as std::bad_alloc, pass
// through to the caller.
struct Failure {
  Error error;
};

// Being [[noreturn]], it can end a branch of a function that returns a value, as in the loops of
// array() and inline_table().
[[noreturn]] void fail(std::string message, Span span) { throw Failure{Error{std::move(message), span, {}}}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked the character as a digit of its radix; 'a' gives 10 and 'F' gives
// 15, but other characters give meaningless numbers.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-';
}
// Characters that may form an unquoted value: numbers, booleans, inf/nan and date-times.
bool is_token_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; }
// A tab passes, as comments and strings may hold it raw. Bytes from 0x80 up pass too, since
// parse() has checked the UTF-8 beforehand.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// For messages only: names are joined without quotes, so a quoted key containing a dot looks like
// two keys.
std::string join_path(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

std::string table_name(const std::vector<std::string>& path) {
  if (path.empty()) return "document root";
  return "table `" + join_path(path) + "`";
}

std::string child_path(const std::vector<std::string>& path, const std::string& key) {
  auto p = path;
  p.push_back(key);
  return join_path(p);
}

// The month indexes the table and must be 1 to 12; read_datetime() tests that earlier in the same
// condition. 2000 is a leap year by the rule for 400, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Reads a date-time token ("1979-05-27", "1979-05-27T07:32:00.5-07:00", "07:32", ...).
bool read_datetime(std::string_view t, Datetime& out) {
  std::size_t i = 0;
  // Takes exactly n digits and moves i only on success, so `7:32` fails as an hour because its
  // second character is not a digit.
  auto number = [&](std::size_t n, int& v) {
    if (i + n > t.size()) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!is_digit(t[i + k])) return false;
      v = v * 10 + (t[i + k] - '0');
    }
    i += n;
    return true;
  };
  auto literal = [&](char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  };

  bool has_date = false;
  // A dash in fifth place marks a date; a bare time such as `07:32` has its colon in third place
  // and skips this block.
  if (t.size() >= 5 && t[4] == '-') {
    if (!number(4, out.year) || !literal('-') || !number(2, out.month) || !literal('-') || !number(2, out.day)) {
      return false;
    }
    if (out.month < 1 || out.month > 12 || out.day < 1 || out.day > days_in_month(out.year, out.month)) return false;
    has_date = true;
    if (i == t.size()) {
      out.kind = Datetime::Kind::LocalDate;
      return true;
    }
    if (t[i] != 'T' && t[i] != 't' && t[i] != ' ') return false;
    ++i;
  }

  if (!number(2, out.hour) || !literal(':') || !number(2, out.minute)) return false;
  // Seconds may be left out; a fraction needs them.
  if (literal(':')) {
    if (!number(2, out.second)) return false;
    if (literal('.')) {
      std::size_t digits = 0;
      std::uint32_t nanos = 0;
      while (i < t.size() && is_digit(t[i])) {
        // Digits beyond the ninth are checked but dropped, so the fraction is cut, not rounded,
        // and nanos fits in 32 bits. The loop below scales short fractions: `.5` gives 5, then
        // eight multiplications by ten make 500000000.
        if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(t[i] - '0');
        ++digits;
        ++i;
      }
      if (digits == 0) return false;
      for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
      out.nanosecond = nanos;
    }
  }
  // Second 60 is let through for leap seconds.
  if (out.hour > 23 || out.minute > 59 || out.second > 60) return false;

  // A time without a date cannot carry an offset: `07:32Z` leaves i before the Z and is refused.
  if (!has_date) {
    out.kind = Datetime::Kind::LocalTime;
    return i == t.size();
  }
  if (i == t.size()) {
    out.kind = Datetime::Kind::LocalDateTime;
    return true;
  }
  if (t[i] == 'Z' || t[i] == 'z') {
    ++i;
    out.offset_minutes = 0;
  } else if (t[i] == '+' || t[i] == '-') {
    int sign = t[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!number(2, oh) || !literal(':') || !number(2, om)) return false;
    if (oh > 23 || om > 59) return false;
    // The sign applies to hours and minutes together: `-07:30` gives -(7 * 60 + 30) = -450.
    out.offset_minutes = sign * (oh * 60 + om);
  } else {
    return false;
  }
  out.kind = Datetime::Kind::OffsetDateTime;
  return i == t.size();
}

// Keeps a view, not a copy, so the text must outlive the parser. pos_ is the next unread byte, and
// most methods expect it on the first character of the construct they read and leave it just
// behind.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Value document() {
    Value root;
    root.type = Type::Table;
    root.origin = Value::Origin::Header;
    // Points into the tree. That holds because key lines add only below the current table, and
    // each header walks down from the root again and replaces the pointer.
    Value* current = &root;
    std::vector<std::string> current_path;
    // Numbers the section being read, with 0 for the lines before the first header. insert()
    // compares it to tell whether a dotted table was made in the same section.
    std::uint32_t scope = 0;

    while (true) {
      skip_ws();
      if (eof()) break;
      char c = peek();
      // Nothing is consumed here; end_of_line() below takes the comment and the line end, and
      // refuses a lone carriage return.
      if (c == '#' || c == '\n' || c == '\r') {
        // blank or comment line
      } else if (c == '[') {
        if (peek(1) == '[') {
          current = array_header(root, current_path);
        } else {
          current = table_header(root, current_path);
        }
        scope = next_scope_++;
        end_of_line("table header");
        continue;
      } else {
        keyval(*current, current_path, scope);
      }
      // Either consumes a line end, reaches the end of the text or throws, so each round of the
      // loop makes progress.
      end_of_line("value");
    }
    return root;
  }

 private:
  struct KeyPart {
    std::string name;
    Span span;
  };

  std::string_view s_;
  std::size_t pos_ = 0;
  std::uint32_t next_scope_ = 1;

  bool eof() const { return pos_ >= s_.size(); }
  // Past the end this gives a NUL, which matches no syntax character, so looking ahead needs no
  // bounds check. Code that must tell the end from a real NUL byte asks eof().
  char peek(std::size_t off = 0) const { return pos_ + off < s_.size() ? s_[pos_ + off] : '\0'; }

  // The character at p, or an empty span at a line end or the end of the text.
  Span char_span(std::size_t p) const {
    if (p >= s_.size() || s_[p] == '\n' || s_[p] == '\r') return {p, p};
    // Spans a whole UTF-8 character so that a marker does not end inside one, and at least one
    // byte.
    return {p, std::min(s_.size(), p + std::max<std::size_t>(1, utf8_sequence_length(s_, p)))};
  }

  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  // Stops in front of the line end instead of taking it, so that the caller's newline() still
  // finds it.
  void skip_comment() {
    if (peek() != '#') return;
    ++pos_;
    while (!eof()) {
      auto c = static_cast<unsigned char>(peek());
      if (c == '\n') return;
      if (c == '\r') {
        if (peek(1) == '\n') return;
        fail("carriage return without line feed in comment", {pos_, pos_ + 1});
      }
      if (is_control(c)) fail("control character in comment", {pos_, pos_ + 1});
      ++pos_;
    }
  }

  // Consumes a line end (LF or CRLF); false when there is none here.
  bool newline() {
    if (peek() == '\n') {
      ++pos_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // Used inside arrays and inline tables, where comments and line ends may stand between the
  // parts. Each round takes one line, and the first one without a line end stops at the next
  // significant character.
  void skip_ws_comment_newline() {
    while (true) {
      skip_ws();
      skip_comment();
      if (!newline()) {
        if (peek() == '\r') fail("carriage return without line feed", {pos_, pos_ + 1});
        return;
      }
    }
  }

  // The last line needs no line end. The argument only names, for the message, what came before.
  void end_of_line(const char* after) {
    skip_ws();
    skip_comment();
    if (eof() || newline()) return;
    if (peek() == '\r') fail("carriage return without line feed", {pos_, pos_ + 1});
    fail(std::string("expected newline or comment after ") + after, char_span(pos_));
  }

  // ---- keys ----

  KeyPart simple_key() {
    // The span includes the quotes while the name has them removed and escapes resolved, so a
    // quoted `a` and a bare `a` are the same key.
    std::size_t start = pos_;
    char c = peek();
    if (c == '"') {
      // Three quotes are needed to refuse the key, since two alone are a valid empty one.
      if (peek(1) == '"' && peek(2) == '"') fail("invalid key, a multi-line string cannot be a key", {pos_, pos_ + 3});
      std::string name = basic_string();
      return {std::move(name), {start, pos_}};
    }
    if (c == '\'') {
      if (peek(1) == '\'' && peek(2) == '\'') fail("invalid key, a multi-line string cannot be a key", {pos_, pos_ + 3});
      std::string name = literal_string();
      return {std::move(name), {start, pos_}};
    }
    while (!eof() && is_bare_key_char(peek())) ++pos_;
    if (pos_ == start) fail("invalid key", char_span(pos_));
    return {std::string(s_.substr(start, pos_ - start)), {start, pos_}};
  }

  std::vector<KeyPart> key() {
    std::vector<KeyPart> parts;
    parts.push_back(simple_key());
    while (true) {
      // Blanks count as part of the key only when a dot follows, so the cursor goes back
      // otherwise. `a . b` gives two parts, and so does `3.14`, because a bare part ends at the
      // dot.
      std::size_t save = pos_;
      skip_ws();
      if (peek() != '.') {
        pos_ = save;
        return parts;
      }
      ++pos_;
      skip_ws();
      parts.push_back(simple_key());
    }
  }

  // ---- tables ----

  // Where a key/value line goes: through dotted keys to the table that receives the value.
  void insert(Value& table, const std::vector<std::string>& table_path, const std::vector<KeyPart>& keys, Value value,
              std::uint32_t scope) {
    // t moves down one table per key part except the last, and path follows along for the
    // messages. `a.b.c = 1` finds or makes a, then b, and stores c in b.
    Value* t = &table;
    std::vector<std::string> path = table_path;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      const KeyPart& k = keys[i];
      Value* child = t->table.find(k.name);
      if (child == nullptr) {
        Value made;
        made.type = Type::Table;
        made.origin = Value::Origin::Dotted;
        made.scope = scope;
        // keys, key_spans and values run in parallel, and find() pairs them by index, so a push to
        // one needs a push to all three.
        t->table.keys.push_back(k.name);
        t->table.key_spans.push_back(k.span);
        t->table.values.push_back(std::move(made));
        child = &t->table.values.back();
      } else if (child->type == Type::Table) {
        if (child->frozen) fail("cannot extend inline table `" + child_path(path, k.name) + "`", k.span);
        if (child->origin == Value::Origin::Implicit) {
          // Made on the way to a deeper header; from now on it belongs to this section's
          // dotted keys and can no longer get a header of its own.
          child->origin = Value::Origin::Dotted;
          child->scope = scope;
        } else if (!(child->origin == Value::Origin::Dotted && child->scope == scope)) {
          // Reached when the table has a header of its own or was made by another section's dotted
          // keys. After `[a.b]`, a section `[a]` with `b.c = 1` fails here because b already has
          // its header.
          fail("duplicate key `" + k.name + "` in " + table_name(path), k.span);
        }
      } else {
        // Arrays of tables end up here as well: unlike a header, a dotted key does not step into
        // their last element.
        fail("cannot extend `" + child_path(path, k.name) + "`, it is " + std::string(type_phrase(child->type)) +
                 ", not a table",
             k.span);
      }
      path.push_back(k.name);
      t = child;
    }
    const KeyPart& last = keys.back();
    // A repeated key is an error and does not overwrite: with `a = 1` and then `a = 2`, the second
    // key is the one marked.
    if (t->table.find(last.name) != nullptr) fail("duplicate key `" + last.name + "` in " + table_name(path), last.span);
    t->table.keys.push_back(last.name);
    t->table.key_spans.push_back(last.span);
    t->table.values.push_back(std::move(value));
  }

  // One step of a header's key path.
  Value* header_step(Value* t, std::vector<std::string>& path, const KeyPart& k) {
    Value* child = t->table.find(k.name);
    // A table made in passing is marked Implicit, which lets a later header of its own claim it:
    // `[a.b]` may be followed by `[a]`.
    if (child == nullptr) {
      Value made;
      made.type = Type::Table;
      made.origin = Value::Origin::Implicit;
      t->table.keys.push_back(k.name);
      t->table.key_spans.push_back(k.span);
      t->table.values.push_back(std::move(made));
      child = &t->table.values.back();
    } else if (child->type == Type::Table) {
      if (child->frozen) fail("cannot extend inline table `" + child_path(path, k.name) + "`", k.span);
    } else if (child->type == Type::Array && child->origin == Value::Origin::ArrayOfTables) {
      // A path through an array of tables means its newest element, so `[a.b]` after two `[[a]]`
      // headers puts b into the second. The array is not empty, because array_header() adds an
      // element as soon as it has made one.
      child = &child->array.back();
    } else {
      fail("cannot extend `" + child_path(path, k.name) + "`, it is " + std::string(type_phrase(child->type)) +
               ", not a table",
           k.span);
    }
    path.push_back(k.name);
    return child;
  }

  Value* table_header(Value& root, std::vector<std::string>& path) {
    std::size_t start = pos_;
    ++pos_;
    skip_ws();
    auto keys = key();
    skip_ws();
    if (peek() != ']') fail("unclosed table, expected `]`", char_span(pos_));
    ++pos_;
    Span header{start, pos_};

    // Header names start at the root, so the caller's path is rebuilt rather than extended. It
    // then serves as the path of the lines that follow.
    path.clear();
    Value* t = &root;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) t = header_step(t, path, keys[i]);
    const KeyPart& last = keys.back();
    Value* child = t->table.find(last.name);
    if (child == nullptr) {
      Value made;
      made.type = Type::Table;
      made.origin = Value::Origin::Header;
      made.span = header;
      t->table.keys.push_back(last.name);
      t->table.key_spans.push_back(last.span);
      t->table.values.push_back(std::move(made));
      child = &t->table.values.back();
    } else if (child->type == Type::Table && child->origin == Value::Origin::Implicit && !child->frozen) {
      // The change of origin makes this possible once per table: a second `[a]` finds Header
      // instead of Implicit and is refused as a duplicate.
      child->origin = Value::Origin::Header;
      child->span = header;
    } else {
      fail("duplicate key `" + last.name + "` in " + table_name(path), last.span);
    }
    path.push_back(last.name);
    return child;
  }

  // Makes the array at its first header and adds one table at each, returning the new one for the
  // lines that follow. The path carries no index, so messages about an element name only the
  // array.
  Value* array_header(Value& root, std::vector<std::string>& path) {
    std::size_t start = pos_;
    pos_ += 2;
    skip_ws();
    auto keys = key();
    skip_ws();
    // Both brackets must touch; a blank between them is refused.
    if (peek() != ']' || peek(1) != ']') fail("unclosed array of tables, expected `]]`", char_span(pos_));
    pos_ += 2;
    Span header{start, pos_};

    path.clear();
    Value* t = &root;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) t = header_step(t, path, keys[i]);
    const KeyPart& last = keys.back();
    Value* arr = t->table.find(last.name);
    if (arr == nullptr) {
      Value made;
      made.type = Type::Array;
      made.origin = Value::Origin::ArrayOfTables;
      t->table.keys.push_back(last.name);
      t->table.key_spans.push_back(last.span);
      t->table.values.push_back(std::move(made));
      arr = &t->table.values.back();
    } else if (arr->type == Type::Array && arr->origin != Value::Origin::ArrayOfTables) {
      fail("cannot append to `" + child_path(path, last.name) + "`, it is a static array, not an array of tables",
           last.span);
    } else if (arr->type != Type::Array) {
      fail("duplicate key `" + last.name + "` in " + table_name(path), last.span);
    }
    // Marked Header so that dotted keys cannot reopen it; the header's span goes to this element,
    // not to the array.
    Value element;
    element.type = Type::Table;
    element.origin = Value::Origin::Header;
    element.span = header;
    arr->array.push_back(std::move(element));
    path.push_back(last.name);
    return &arr->array.back();
  }

  // The value is read before the key is looked up, so a syntax error in the value is reported
  // ahead of a duplicate key.
  void keyval(Value& table, const std::vector<std::string>& table_path, std::uint32_t scope) {
    auto keys = key();
    skip_ws();
    if (peek() != '=') fail("expected `.` or `=` after key", char_span(pos_));
    ++pos_;
    skip_ws();
    // Handed down so that an error inside an inline table can name the full path of its key.
    std::vector<std::string> value_path = table_path;
    for (const auto& k : keys) value_path.push_back(k.name);
    Value v = value(value_path, 0);
    insert(table, table_path, keys, std::move(v), scope);
  }

  // ---- values ----

  Value value(const std::vector<std::string>& path, int depth) {
    // Depth is 0 for the value of a key line and grows by one with each array or inline table
    // around it, so a value inside 128 of them is still read and one inside 129 is refused.
    if (depth > kMaxDepth) fail("nesting too deep", char_span(pos_));
    std::size_t start = pos_;
    char c = peek();
    Value v;
    if (c == '"') {
      v.type = Type::String;
      // Two quotes without a third are an empty string, so both following characters are needed to
      // choose.
      v.string = (peek(1) == '"' && peek(2) == '"') ? ml_basic_string() : basic_string();
    } else if (c == '\'') {
      v.type = Type::String;
      v.string = (peek(1) == '\'' && peek(2) == '\'') ? ml_literal_string() : literal_string();
    } else if (c == '[') {
      v = array(path, depth);
    } else if (c == '{') {
      v = inline_table(path, depth);
    } else if (is_token_char(c)) {
      v = scalar_token();
    } else {
      fail("expected a value", char_span(pos_));
    }
    // Set last because array(), inline_table() and scalar_token() return a whole new Value; the
    // span takes in the quotes or brackets.
    v.span = Span{start, pos_};
    return v;
  }

  // Closes a finished array or inline table with all it contains, so that no later header or
  // dotted key can add to a table in it. It must not run earlier, since `{a.b = 1, a.c = 2}` still
  // has to extend a while it is being read.
  static void freeze(Value& v) {
    v.frozen = true;
    for (auto& e : v.array) freeze(e);
    for (auto& e : v.table.values) freeze(e);
  }

  Value array(const std::vector<std::string>& path, int depth) {
    Value a;
    a.type = Type::Array;
    ++pos_;
    while (true) {
      skip_ws_comment_newline();
      // Checked at the start of each round, which admits both an empty array and a comma before
      // the bracket. A comma without an element before it fails in value().
      if (peek() == ']') {
        ++pos_;
        break;
      }
      a.array.push_back(value(path, depth + 1));
      skip_ws_comment_newline();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      fail("unclosed array, expected `,` or `]`", char_span(pos_));
    }
    freeze(a);
    return a;
  }

  Value inline_table(const std::vector<std::string>& path, int depth) {
    Value t;
    t.type = Type::Table;
    // A number of its own lets dotted keys within these braces share tables without matching a
    // section or another inline table.
    std::uint32_t scope = next_scope_++;
    ++pos_;
    skip_ws_comment_newline();
    if (peek() == '}') {
      ++pos_;
      freeze(t);
      return t;
    }
    while (true) {
      auto keys = key();
      skip_ws();
      if (peek() != '=') fail("expected `.` or `=` after key", char_span(pos_));
      ++pos_;
      skip_ws();
      std::vector<std::string> value_path = path;
      for (const auto& k : keys) value_path.push_back(k.name);
      Value v = value(value_path, depth + 1);
      insert(t, path, keys, std::move(v), scope);
      skip_ws_comment_newline();
      if (peek() == ',') {
        ++pos_;
        skip_ws_comment_newline();
        // Allows a comma after the last entry; without this test key() would fail on the brace.
        if (peek() == '}') {
          ++pos_;
          break;
        }
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      fail("unclosed inline table, expected `,` or `}`", char_span(pos_));
    }
    freeze(t);
    return t;
  }

  // ---- strings ----

  void escape(std::string& out) {
    // Expects the cursor on the backslash. If the text ends there, pos_ moves beyond the end,
    // which eof() and peek() tolerate and the clamped error span allows for.
    std::size_t start = pos_;
    char e = peek(1);
    pos_ += 2;
    switch (e) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case 'e': out += '\x1b'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      default: break;
    }
    // The digits name a code point, also for `\x`: `\xE9` appends the two UTF-8 bytes of U+00E9,
    // not a single byte 0xE9.
    std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0) fail("invalid escape sequence", {start, std::min(s_.size(), start + 2)});
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      if (!is_hex(peek())) {
        fail("invalid escape sequence, expected " + std::to_string(digits) + " hexadecimal digits", {start, pos_});
      }
      // Eight digits fill 32 bits exactly, so cp cannot overflow before the range check.
      cp = cp * 16 + static_cast<std::uint32_t>(hex_value(peek()));
      ++pos_;
    }
    // Surrogates are no characters by themselves and have no valid UTF-8 form.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      fail("invalid unicode escape, not a Unicode scalar value", {start, pos_});
    }
    append_utf8(out, cp);
  }

  // Copies one byte per call, so a character of several bytes takes several rounds of the caller's
  // loop. Callers deal with line ends first, as this would report them as control characters.
  void string_char(std::string& out) {
    auto c = static_cast<unsigned char>(peek());
    if (is_control(c)) fail("control characters must be escaped in strings", {pos_, pos_ + 1});
    out += static_cast<char>(c);
    ++pos_;
  }

  std::string basic_string() {
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      // Tested before anything else, so a missing quote is reported at the end of its own line and
      // does not swallow the next one.
      if (eof() || peek() == '\n' || peek() == '\r') fail("unterminated string, expected `\"`", {start, pos_});
      char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        escape(out);
        continue;
      }
      string_char(out);
    }
  }

  std::string literal_string() {
    std::size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (eof() || peek() == '\n' || peek() == '\r') fail("unterminated string, expected `'`", {start, pos_});
      if (peek() == '\'') {
        ++pos_;
        return out;
      }
      // There are no escapes in this form; a backslash is copied like other text.
      string_char(out);
    }
  }

  // Counts a run of the delimiter character; returns true when it closes the string.
  bool closing_run(std::string& out, char quote) {
    std::size_t run = 0;
    while (peek(run) == quote) ++run;
    // The last three quotes of a run close the string, and up to two before them belong to the
    // text. A run of 2 adds two quotes and the string goes on; a run of 5 adds two and closes it.
    if (run < 3) {
      out.append(run, quote);
      pos_ += run;
      return false;
    }
    if (run > 5) fail("too many quotes at the end of a multi-line string", {pos_, pos_ + run});
    out.append(run - 3, quote);
    pos_ += run;
    return true;
  }

  // Stores CRLF as a single line feed, so the text does not depend on the file's line ends. The
  // caller has already seen that one of the two characters is here.
  void ml_newline(std::string& out) {
    if (peek() == '\n') {
      out += '\n';
      ++pos_;
      return;
    }
    if (peek(1) != '\n') fail("carriage return without line feed", {pos_, pos_ + 1});
    out += '\n';
    pos_ += 2;
  }

  std::string ml_basic_string() {
    std::size_t start = pos_;
    pos_ += 3;
    newline();  // a line end right after the opening quotes is not part of the text
    std::string out;
    while (true) {
      // Only the opening quotes are marked, since the unclosed string runs to the end of the text.
      if (eof()) fail("unterminated multi-line string, expected `\"\"\"`", {start, start + 3});
      char c = peek();
      if (c == '"') {
        if (closing_run(out, '"')) return out;
        continue;
      }
      if (c == '\\') {
        // A backslash at the end of a line joins it with the next non-blank text.
        std::size_t j = pos_ + 1;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        // Blanks between the backslash and the line end are tolerated. With other text behind them
        // this does not apply, and escape() refuses the backslash and blank.
        if (j < s_.size() && (s_[j] == '\n' || (s_[j] == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n'))) {
          pos_ = j;
          // Swallows further blank lines and the indentation too: `one \` followed by an indented
          // `two` on a later line gives `one two`.
          while (true) {
            skip_ws();
            if (!newline()) break;
          }
          if (peek() == '\r') fail("carriage return without line feed", {pos_, pos_ + 1});
          continue;
        }
        escape(out);
        continue;
      }
      if (c == '\n' || c == '\r') {
        ml_newline(out);
        continue;
      }
      string_char(out);
    }
  }

  std::string ml_literal_string() {
    std::size_t start = pos_;
    pos_ += 3;
    // The result is ignored because a line end after the opening quotes is optional; if there is
    // one, it is dropped.
    newline();
    std::string out;
    while (true) {
      if (eof()) fail("unterminated multi-line string, expected `'''`", {start, start + 3});
      char c = peek();
      if (c == '\'') {
        if (closing_run(out, '\'')) return out;
        continue;
      }
      if (c == '\n' || c == '\r') {
        ml_newline(out);
        continue;
      }
      string_char(out);
    }
  }

  // ---- numbers, booleans, date-times ----

  Value scalar_token() {
    std::size_t start = pos_;
    while (!eof() && is_token_char(peek())) ++pos_;
    // "1979-05-27 07:32:00": a blank may separate date and time.
    if (pos_ - start == 10 && s_[start + 4] == '-' && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
        peek(3) == ':') {
      // The blank stays in the token, and read_datetime() accepts it in place of the T. The
      // look-ahead for two digits and a colon leaves `1979-05-27 # note` a plain date.
      ++pos_;
      while (!eof() && is_token_char(peek())) ++pos_;
    }
    std::string_view tok = s_.substr(start, pos_ - start);
    Span span{start, pos_};
    Value v;
    if (tok == "true" || tok == "false") {
      v.type = Type::Boolean;
      v.boolean = tok == "true";
      return v;
    }
    // The token has at least one character, as value() comes here only on a token character, so
    // tok[0] exists. Words other than the known ones get a hint about quotes instead of a number
    // error.
    if (!is_digit(tok[0]) && tok[0] != '+' && tok[0] != '-' && tok != "inf" && tok != "nan") {
      fail("invalid value, a string must be in quotes", span);
    }
    // Neither pattern can be a number: there a dash stands only at the start or after an exponent
    // letter, and a colon not at all. `1979-` is therefore reported as a bad date-time.
    bool date_like = tok.size() >= 5 && is_digit(tok[0]) && is_digit(tok[1]) &&
                     ((is_digit(tok[2]) && is_digit(tok[3]) && tok[4] == '-') || tok[2] == ':');
    if (date_like) {
      v.type = Type::Datetime;
      if (!read_datetime(tok, v.datetime)) fail("invalid date-time", span);
      return v;
    }
    return number(tok, span);
  }

  // Digits of the given radix with single underscores between them; returns the count of
  // characters consumed from tok at i, or fails.
  static std::size_t digit_run(std::string_view tok, std::size_t i, int radix, const Span& span) {
    auto ok = [radix](char c) {
      if (radix == 16) return is_hex(c);
      if (radix == 8) return c >= '0' && c <= '7';
      if (radix == 2) return c == '0' || c == '1';
      return is_digit(c);
    };
    // The count includes underscores, so `1_000` returns 5 and the caller can add it to its
    // position.
    std::size_t start = i;
    if (i >= tok.size() || !ok(tok[i])) fail("invalid number", span);
    ++i;
    while (i < tok.size()) {
      if (ok(tok[i])) {
        ++i;
      } else if (tok[i] == '_') {
        // Requires a digit behind each underscore and then skips both, which refuses `1__0` and
        // `1_`.
        if (i + 1 >= tok.size() || !ok(tok[i + 1])) fail("invalid number, `_` must stand between digits", span);
        i += 2;
      } else {
        break;
      }
    }
    return i - start;
  }

  static Value number(std::string_view tok, const Span& span) {
    Value v;
    // Prefixed numbers take no sign and only a lower-case prefix: `+0x10` goes to the decimal part
    // below and fails at the x.
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'o' || tok[1] == 'b')) {
      int radix = tok[1] == 'x' ? 16 : tok[1] == 'o' ? 8 : 2;
      std::size_t n = digit_run(tok, 2, radix, span);
      if (2 + n != tok.size()) fail("invalid number", span);
      std::uint64_t acc = 0;
      for (char c : tok.substr(2)) {
        if (c == '_') continue;
        auto d = static_cast<std::uint64_t>(hex_value(c));
        // Tests before multiplying, so acc cannot wrap around. `0x7fffffffffffffff` is the largest
        // value to pass; one more fails at its last digit.
        if (acc > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - d) / radix) {
          fail("integer out of range", span);
        }
        acc = acc * radix + d;
      }
      v.type = Type::Integer;
      v.integer = static_cast<std::int64_t>(acc);
      return v;
    }

    std::size_t i = 0;
    bool negative = false;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) {
      negative = tok[i] == '-';
      ++i;
    }
    std::string_view rest = tok.substr(i);
    if (rest == "inf" || rest == "nan") {
      v.type = Type::Float;
      double x = rest == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      v.floating = negative ? -x : x;
      return v;
    }

    std::size_t int_len = digit_run(tok, i, 10, span);
    // `0` alone has length 1 and passes, while `01` and `0_1` are refused. The exponent is not
    // held to this rule.
    if (tok[i] == '0' && int_len > 1) fail("invalid number, leading zeros are not allowed", span);
    std::size_t int_begin = i;
    i += int_len;
    bool is_float = false;
    std::size_t frac_begin = 0, frac_len = 0;
    long long exponent = 0;
    if (i < tok.size() && tok[i] == '.') {
      ++i;
      frac_begin = i;
      frac_len = digit_run(tok, i, 10, span);
      i += frac_len;
      is_float = true;
    }
    if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
      ++i;
      bool exp_negative = false;
      if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) {
        exp_negative = tok[i] == '-';
        ++i;
      }
      std::size_t n = digit_run(tok, i, 10, span);
      for (char c : tok.substr(i, n)) {
        // Stops growing once it has reached a million, which prevents overflow on long exponents.
        // The value serves only the out-of-range case below; from_chars reads the exponent from
        // the text itself.
        if (c != '_' && exponent < 1000000) exponent = exponent * 10 + (c - '0');
      }
      if (exp_negative) exponent = -exponent;
      i += n;
      is_float = true;
    }
    if (i != tok.size()) fail("invalid number", span);

    std::string clean;
    clean.reserve(tok.size());
    // digit_run() has already checked where the underscores stand, so they can simply go: `1_000`
    // becomes `1000`.
    for (char c : tok) {
      if (c != '_' && c != '+') clean += c;
    }
    // from_chars takes no '+', neither before the number nor in the exponent.
    if (!is_float) {
      std::int64_t x = 0;
      auto res = std::from_chars(clean.data(), clean.data() + clean.size(), x);
      // The minus sign is part of the text converted, so the smallest integer,
      // -9223372036854775808, is read although its positive counterpart is out of range.
      if (res.ec != std::errc{} || res.ptr != clean.data() + clean.size()) fail("integer out of range", span);
      v.type = Type::Integer;
      v.integer = x;
      return v;
    }
    double x = 0.0;
    auto res = std::from_chars(clean.data(), clean.data() + clean.size(), x, std::chars_format::general);
    // from_chars leaves x unchanged in this case and does not say which limit was crossed, so the
    // digits have to tell.
    if (res.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: round as IEEE 754 does, to infinity or zero.
      long long magnitude = 0;
      std::string_view int_digits = tok.substr(int_begin, int_len);
      std::size_t lead = int_digits.find_first_not_of("0_");
      if (lead != std::string_view::npos) {
        // The power of ten of the leading digit: `1e400` has one digit and gives 1 - 1 + 400 =
        // 400, hence infinity.
        magnitude = static_cast<long long>(count_digits(int_digits.substr(lead))) - 1 + exponent;
      } else {
        std::string_view frac = tok.substr(frac_begin, frac_len);
        std::size_t zeros = 0;
        for (char c : frac) {
          if (c == '0') ++zeros;
          else if (c != '_') break;
        }
        // With a zero integer part, the zeros after the point count: `0.001e-400` has two and
        // gives -2 - 1 - 400 = -403, hence zero.
        magnitude = -static_cast<long long>(zeros) - 1 + exponent;
      }
      x = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
      // The sign is applied here because x was not read from the text; an underflow with a minus
      // gives negative zero.
      if (negative) x = -x;
    } else if (res.ec != std::errc{} || res.ptr != clean.data() + clean.size()) {
      fail("invalid number", span);
    }
    v.type = Type::Float;
    v.floating = x;
    return v;
  }

  // Needed because lengths from digit_run() include underscores, which would make the magnitude
  // too large.
  static std::size_t count_digits(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
      if (is_digit(c)) ++n;
    }
    return n;
  }
};

}  // namespace

// Searches in order and returns a pointer to the stored value, not a copy, or nullptr. Keys are
// unique in a parsed table, as the parser looks each one up before adding it.
const Value* Table::find(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &values[i];
  }
  return nullptr;
}

// The parser uses this form to extend child tables in place.
Value* Table::find(std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &values[i];
  }
  return nullptr;
}

// parse() does not do this itself: a byte order mark left in the text fails as an invalid key.
// Spans then count from behind the mark, so render_error() must get the shortened text as well.
std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::expected<Value, Error> parse(std::string_view text) {
  // Has to come first, since the parser copies bytes from 0x80 up without checking them.
  std::size_t bad = first_invalid_utf8(text);
  if (bad != std::string_view::npos) {
    return std::unexpected(Error{"invalid UTF-8", Span{bad, bad + 1}, {}});
  }
  try {
    Parser p(text);
    return p.document();
  } catch (Failure& f) {
    // Caught by reference so that the error can be moved out.
    return std::unexpected(std::move(f.error));
  }
}

// The article is part of the phrase, so it fits straight behind "it is" in a message. The final
// return covers a value outside the enumerators.
std::string_view type_phrase(Type type) {
  switch (type) {
    case Type::String: return "a string";
    case Type::Integer: return "an integer";
    case Type::Float: return "a float";
    case Type::Boolean: return "a boolean";
    case Type::Datetime: return "a date-time";
    case Type::Array: return "an array";
    case Type::Table: return "a table";
  }
  return "a value";
}

std::string render_error(std::string_view text, const Error& error) {
  std::string out;
  // Without a position there is no line to show, so the key path, if there is one, tells where the
  // problem lies.
  if (!error.span) {
    out += error.message;
    out += '\n';
    if (!error.keys.empty()) {
      out += "in `";
      out += join_path(error.keys);
      out += "`\n";
    }
    return out;
  }

  // Both ends are clamped to the text and end is kept from falling before start, so the substr()
  // calls below stay in range.
  std::size_t start = std::min(error.span->begin, text.size());
  std::size_t end = std::max(start, std::min(error.span->end, text.size()));
  std::size_t line_start = 0;
  if (start > 0) {
    std::size_t nl = text.rfind('\n', start - 1);
    if (nl != std::string_view::npos) line_start = nl + 1;
  }
  std::size_t line_no = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text[i] == '\n') ++line_no;
  }
  std::size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  std::size_t content_end = line_end;
  // The carriage return of a CRLF is kept out of the printed line.
  if (content_end > line_start && text[content_end - 1] == '\r') --content_end;
  std::string_view content = text.substr(line_start, content_end - line_start);

  std::size_t column = count_chars(text.substr(line_start, start - line_start)) + 1;
  std::size_t marked = 0;
  // A span over several lines is marked only to the end of the first. An empty one, as at a line
  // end, still gets one marker.
  if (start < content_end) marked = count_chars(text.substr(start, std::min(end, content_end) - start));
  if (marked == 0) marked = 1;

  std::string line_text = std::to_string(line_no);
  std::string gutter(line_text.size() + 1, ' ');
  gutter += '|';

  out += "TOML parse error at line " + line_text + ", column " + std::to_string(column) + "\n";
  out += gutter + "\n";
  out += line_text + " | ";
  out += content;
  out += '\n';
  out += gutter;
  out.append(column, ' ');
  out.append(marked, '^');
  out += '\n';
  out += error.message;
  out += '\n';
  return out;
}

}  // namespace korvo::config::toml
