#include "config/toml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "base/de_messages.hpp"

namespace korvo::config::toml {
namespace {

// A compact, order-preserving picture of a document for comparisons.
std::string dump(const Value& v) {
  switch (v.type) {
    case Type::String: return de::quoted_debug(v.string);
    case Type::Integer: return std::to_string(v.integer);
    case Type::Float: return std::isnan(v.floating) ? "nan" : de::float_text(v.floating);
    case Type::Boolean: return v.boolean ? "true" : "false";
    case Type::Datetime: {
      const auto& d = v.datetime;
      char buf[96];
      const char* kind = d.kind == Datetime::Kind::OffsetDateTime  ? "odt"
                         : d.kind == Datetime::Kind::LocalDateTime ? "ldt"
                         : d.kind == Datetime::Kind::LocalDate     ? "ld"
                                                                   : "lt";
      std::snprintf(buf, sizeof buf, "%s(%04d-%02d-%02d %02d:%02d:%02d.%09u %+d)", kind, d.year, d.month, d.day, d.hour,
                    d.minute, d.second, d.nanosecond, d.offset_minutes);
      return buf;
    }
    case Type::Array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.array.size(); ++i) out += (i ? "," : "") + dump(v.array[i]);
      return out + "]";
    }
    case Type::Table: {
      std::string out = "{";
      for (std::size_t i = 0; i < v.table.size(); ++i) {
        out += (i ? "," : "") + v.table.keys[i] + ":" + dump(v.table.values[i]);
      }
      return out + "}";
    }
  }
  return "?";
}

std::string parse_dump(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return "ERROR: " + render_error(text, doc.error());
  return dump(*doc);
}

TEST(TomlParse, AcceptsTheGrammar) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"empty", "", "{}"},
      {"comments and blank lines", "# a comment äöü\n\n   \t\n# another\r\n", "{}"},
      {"keys", "bare_key-1 = 1\n\"quoted key\" = 2\n'literal.key' = 3\n\"\" = 4\na . b.\"c\" = 5\n1234 = 6\n",
       "{bare_key-1:1,quoted key:2,literal.key:3,:4,a:{b:{c:5}},1234:6}"},
      {"integers",
       "a = +1_000\nb = -0\nc = 0xDEAD_beef\nd = 0o755\ne = 0b1101\nf = 9223372036854775807\n"
       "g = -9223372036854775808\nh = 0x7FFFFFFFFFFFFFFF\n",
       "{a:1000,b:0,c:3735928559,d:493,e:13,f:9223372036854775807,g:-9223372036854775808,h:9223372036854775807}"},
      {"floats",
       "a = 1.5\nb = -0.0\nc = 1e3\nd = 6.25e-2\ne = 5E+2_2\nf = inf\ng = -inf\nh = nan\ni = +1_0.0_1\nj = 0.1e0_1\n"
       "k = 1e400\nl = -1e-400\nm = 3\n",
       "{a:1.5,b:-0.0,c:1000.0,d:0.0625,e:50000000000000000000000.0,f:inf,g:-inf,h:nan,i:10.01,j:1.0,k:inf,l:-0.0,m:3}"},
      {"booleans", "t = true\nf = false\n", "{t:true,f:false}"},
      {"basic string escapes",
       R"(s = "tab\there \"q\" back\\slash \e \x41\xe9 \u00e9 \U0001F600 \b\f\r\n")",
       "{s:\"tab\\there \\\"q\\\" back\\\\slash \\u{1b} Aé é 😀 \\u{8}\\u{c}\\r\\n\"}"},
      {"literal strings", "p = 'C:\\Users\\nodejs\\templates'\nq = '<\\i\\c*\\s*>'\n",
       R"({p:"C:\\Users\\nodejs\\templates",q:"<\\i\\c*\\s*>"})"},
      {"multi-line basic", "s = \"\"\"\nRoses are red\r\nViolets \\\n   \n    are blue\"\"\"\n",
       R"({s:"Roses are red\nViolets are blue"})"},
      {"quotes next to the closing delimiters", "a = \"\"\"\"\"x\"\"\"\"\"\nb = '''''y'''''\n",
       R"({a:"\"\"x\"\"",b:"''y''"})"},
      {"multi-line literal", "s = '''\nfirst\n  second \\n'''\n", R"({s:"first\n  second \\n"})"},
      {"arrays", "a = [ 1, \"two\", [3.0, [] ], {x = 4}, ]\nb = [\n  1, # one\n  # nothing\n  2,\n]\nc = []\n",
       R"({a:[1,"two",[3.0,[]],{x:4}],b:[1,2],c:[]})"},
      {"inline tables across lines",
       "t = {\n  a = 1, # first\n  b.c = \"x\",\n  b.d = [1,\n 2],\n}\ne = {}\nf = { g = { h = true } }\n",
       R"({t:{a:1,b:{c:"x",d:[1,2]}},e:{},f:{g:{h:true}}})"},
      {"tables and sub-tables", "top = 1\n[a]\nx = 1\n[a.b]\ny = 2\n[ c . 'd' ]\nz = 3\n",
       "{top:1,a:{x:1,b:{y:2}},c:{d:{z:3}}}"},
      {"arrays of tables", "[[f]]\nn = 1\n[f.sub]\nx = 1\n[[f]]\nn = 2\n[[f.list]]\nk = 1\n",
       "{f:[{n:1,sub:{x:1}},{n:2,list:[{k:1}]}]}"},
      {"implicit table defined later", "[a.b]\nx = 1\n[a]\ny = 2\n", "{a:{b:{x:1},y:2}}"},
      {"sub-table of a dotted table", "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n",
       R"({fruit:{apple:{color:"red",taste:{sweet:true},texture:{smooth:true}}}})"},
      {"date-times",
       "a = 1979-05-27T07:32:00Z\nb = 1979-05-27 00:32:00.999999-07:00\nc = 1979-05-27t07:32\nd = 2024-02-29\n"
       "e = 07:32\nf = 00:32:00.5\ng = 1979-05-27T07:32:00+05:30\n",
       "{a:odt(1979-05-27 07:32:00.000000000 +0),b:odt(1979-05-27 00:32:00.999999000 -420),"
       "c:ldt(1979-05-27 07:32:00.000000000 +0),d:ld(2024-02-29 00:00:00.000000000 +0),"
       "e:lt(0000-00-00 07:32:00.000000000 +0),f:lt(0000-00-00 00:32:00.500000000 +0),"
       "g:odt(1979-05-27 07:32:00.000000000 +330)}"},
      {"date-times in an array", "a = [1979-05-27 , 1979-05-27 07:32]\n",
       "{a:[ld(1979-05-27 00:00:00.000000000 +0),ldt(1979-05-27 07:32:00.000000000 +0)]}"},
      {"CRLF line ends and no final line end", "a = 1\r\n[t]\r\nb = 'x' # c\r\nc = 2", "{a:1,t:{b:\"x\",c:2}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dump(c.text), c.expected) << c.name;
}

TEST(TomlParse, RemembersSpans) {
  std::string_view text = "a = \"xy\"\n[t]\nb = [1, 2]\n[[arr]]\nc = {d = 1}\n";
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  auto at = [&](const std::optional<Span>& s) {
    EXPECT_TRUE(s);
    return s ? std::string(text.substr(s->begin, s->end - s->begin)) : std::string("<none>");
  };
  EXPECT_EQ(at(doc->table.find("a")->span), "\"xy\"");
  const Value* t = doc->table.find("t");
  EXPECT_EQ(at(t->span), "[t]");
  EXPECT_EQ(at(t->table.find("b")->span), "[1, 2]");
  EXPECT_EQ(at(t->table.find("b")->array[1].span), "2");
  const Value* arr = doc->table.find("arr");
  EXPECT_FALSE(arr->span);  // an array of tables has no text of its own
  EXPECT_EQ(at(arr->array[0].span), "[[arr]]");
  EXPECT_EQ(at(arr->array[0].table.find("c")->span), "{d = 1}");
  EXPECT_FALSE(doc->span);
}

struct Bad {
  const char* name;
  std::string_view text;
  int line;
  int column;
  std::string_view message;
};

std::string last_line(const std::string& rendered) {
  std::string s = rendered;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

TEST(TomlParse, RefusesBrokenDocumentsWithPosition) {
  const Bad cases[] = {
      {"duplicate key", "port = 1\nport = 2\n", 2, 1, "duplicate key `port` in document root"},
      {"duplicate key in table", "[t]\na = 1\n\"a\" = 2\n", 3, 1, "duplicate key `a` in table `t`"},
      {"table defined twice", "[a]\nx = 1\n[a]\n", 3, 2, "duplicate key `a` in document root"},
      {"value redefined as table", "[a]\nb = 1\n[a.b]\n", 3, 4, "duplicate key `b` in table `a`"},
      {"header for a dotted table", "[fruit]\napple.color = 1\n[fruit.apple]\n", 3, 8,
       "duplicate key `apple` in table `fruit`"},
      {"dotted keys into a header table", "[a.b.c]\nz = 9\n[a]\nb.c.t = 1\n", 4, 3,
       "duplicate key `c` in table `a.b`"},
      {"dotted table extended in a later section", "a.b = 1\n[x]\n[a]\n", 3, 2, "duplicate key `a` in document root"},
      {"inline table extended by dotted key", "a = {x = 1}\na.y = 2\n", 2, 1, "cannot extend inline table `a`"},
      {"inline table extended by header", "a = {}\n[a.b]\n", 2, 2, "cannot extend inline table `a`"},
      {"inline table redefined by header", "a = {}\n[a]\n", 2, 2, "duplicate key `a` in document root"},
      {"inline table duplicate inside", "a = {x = 1, x = 2}\n", 1, 13, "duplicate key `x` in table `a`"},
      {"static array appended", "a = []\n[[a]]\n", 2, 3,
       "cannot append to `a`, it is a static array, not an array of tables"},
      {"array of tables over a table", "[a]\n[[a]]\n", 2, 3, "duplicate key `a` in document root"},
      {"table over an array of tables", "[[a]]\n[a]\n", 2, 2, "duplicate key `a` in document root"},
      {"key through a value", "a = 1\na.b = 2\n", 2, 1, "cannot extend `a`, it is an integer, not a table"},
      {"unclosed table", "[a\nx = 1\n", 1, 3, "unclosed table, expected `]`"},
      {"unclosed array of tables", "[[a]\n", 1, 4, "unclosed array of tables, expected `]]`"},
      {"invalid key", "= 1\n", 1, 1, "invalid key"},
      {"missing equals", "a 1\n", 1, 3, "expected `.` or `=` after key"},
      {"value on next line", "a =\n1\n", 1, 4, "expected a value"},
      {"two values", "a = 1 2\n", 1, 7, "expected newline or comment after value"},
      {"text after header", "[a] b = 1\n", 1, 5, "expected newline or comment after table header"},
      {"unquoted string", "a = hello\n", 1, 5, "invalid value, a string must be in quotes"},
      {"leading zero", "a = 01\n", 1, 5, "invalid number, leading zeros are not allowed"},
      {"double underscore", "a = 1__0\n", 1, 5, "invalid number, `_` must stand between digits"},
      {"trailing dot", "a = 1.\n", 1, 5, "invalid number"},
      {"signed hex", "a = +0x10\n", 1, 5, "invalid number"},
      {"integer too large", "a = 9223372036854775808\n", 1, 5, "integer out of range"},
      {"hex too large", "a = 0x8000000000000000\n", 1, 5, "integer out of range"},
      {"bad escape", "a = \"x\\qy\"\n", 1, 7, "invalid escape sequence"},
      {"short unicode escape", "a = \"\\u12\"\n", 1, 6, "invalid escape sequence, expected 4 hexadecimal digits"},
      {"surrogate escape", "a = \"\\uD800\"\n", 1, 6, "invalid unicode escape, not a Unicode scalar value"},
      {"unterminated string", "a = \"abc\nb = 1\n", 1, 5, "unterminated string, expected `\"`"},
      {"unterminated multi-line", "a = '''abc\n", 1, 5, "unterminated multi-line string, expected `'''`"},
      {"control character in string", "a = \"x\x01y\"\n", 1, 7, "control characters must be escaped in strings"},
      {"control character in comment", "a = 1 # x\x7f\n", 1, 10, "control character in comment"},
      {"bare carriage return", "a = 1\rb = 2\n", 1, 6, "carriage return without line feed"},
      {"day out of range", "a = 1979-02-30\n", 1, 5, "invalid date-time"},
      {"hour out of range", "a = 24:00\n", 1, 5, "invalid date-time"},
      {"fraction without seconds", "a = 07:32.5\n", 1, 5, "invalid date-time"},
      {"unclosed array", "a = [1 2]\n", 1, 8, "unclosed array, expected `,` or `]`"},
      {"empty array element", "a = [1,,2]\n", 1, 8, "expected a value"},
      {"inline table double comma", "a = {x = 1,, }\n", 1, 12, "invalid key"},
      {"inline table lone comma", "a = { , }\n", 1, 7, "invalid key"},
      {"unclosed inline table", "a = {x = 1\n", 2, 1, "unclosed inline table, expected `,` or `}`"},
      {"multi-line string as key", "\"\"\"k\"\"\" = 1\n", 1, 1, "invalid key, a multi-line string cannot be a key"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    if (doc) {
      ADD_FAILURE() << c.name << ": parsed";
      continue;
    }
    std::string rendered = render_error(c.text, doc.error());
    std::string head = "TOML parse error at line " + std::to_string(c.line) + ", column " + std::to_string(c.column);
    EXPECT_EQ(rendered.substr(0, rendered.find('\n')), head) << c.name << "\n" << rendered;
    EXPECT_EQ(last_line(rendered), c.message) << c.name;
  }
}

TEST(TomlParse, DeepNestingIsAnErrorNotACrash) {
  std::string text = "a = " + std::string(100000, '[');
  auto doc = parse(text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "nesting too deep");
}

TEST(TomlParse, InvalidUtf8IsRefused) {
  auto doc = parse("a = \"\xC3\x28\"\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "invalid UTF-8");
}

TEST(TomlError, FrameCountsColumnsInCharacters) {
  std::string_view text = "title = \"Grüße\" x\n";
  auto doc = parse(text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(render_error(text, doc.error()),
            "TOML parse error at line 1, column 17\n"
            "  |\n"
            "1 | title = \"Grüße\" x\n"
            "  |                 ^\n"
            "expected newline or comment after value\n");
}

TEST(TomlError, CaretsCoverTheStretchButStopAtTheLineEnd) {
  std::string_view text = "a = 1\nbb = 'ä€😀'\r\nc = 3\n";
  // The string value: 5 characters, one caret each.
  EXPECT_EQ(render_error(text, Error{"m", Span{11, 22}, {}}),
            "TOML parse error at line 2, column 6\n"
            "  |\n"
            "2 | bb = 'ä€😀'\n"
            "  |      ^^^^^\n"
            "m\n");
  // A stretch that runs on over the line end is cut at the end of the line.
  EXPECT_EQ(render_error(text, Error{"m", Span{4, 20}, {}}),
            "TOML parse error at line 1, column 5\n"
            "  |\n"
            "1 | a = 1\n"
            "  |     ^\n"
            "m\n");
  // An empty stretch at the end of the text still gets one caret.
  EXPECT_EQ(render_error("a = 1", Error{"m", Span{5, 5}, {}}),
            "TOML parse error at line 1, column 6\n"
            "  |\n"
            "1 | a = 1\n"
            "  |      ^\n"
            "m\n");
}

TEST(TomlError, GutterWidensWithTheLineNumber) {
  std::string text(9, '\n');
  text += "x = [1 2]\n";
  auto doc = parse(text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(render_error(text, doc.error()),
            "TOML parse error at line 10, column 8\n"
            "   |\n"
            "10 | x = [1 2]\n"
            "   |        ^\n"
            "unclosed array, expected `,` or `]`\n");
}

TEST(TomlError, WithoutPositionShowsTheKeyPath) {
  EXPECT_EQ(render_error("", Error{"invalid type: map, expected a sequence", std::nullopt, {"media", "ice_servers"}}),
            "invalid type: map, expected a sequence\nin `media.ice_servers`\n");
  EXPECT_EQ(render_error("", Error{"something", std::nullopt, {}}), "something\n");
}

TEST(TomlParse, StripBomOnlyAtTheStart) {
  EXPECT_EQ(strip_bom("\xEF\xBB\xBF" "a = 1"), "a = 1");
  EXPECT_EQ(strip_bom("a = 1\xEF\xBB\xBF"), "a = 1\xEF\xBB\xBF");
}

}  // namespace
}  // namespace korvo::config::toml
