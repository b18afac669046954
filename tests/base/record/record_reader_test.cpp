#include "base/record/record_reader.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvo::json {
namespace {

// Records shaped like the ones the operations declare.
struct SendReq {
  std::int64_t channel_id = 0;
  std::string content;
  std::optional<std::int64_t> reply_to;
  std::vector<std::string> attachments;
  std::optional<std::string> nonce;

  static const Record& record() {
    static const Record r = describe<SendReq>("SendReq")
                                .field("channel_id", &SendReq::channel_id)
                                .field("content", &SendReq::content, defaulted)
                                .field("reply_to", &SendReq::reply_to)
                                .field("attachments", &SendReq::attachments, defaulted)
                                .field("nonce", &SendReq::nonce);
    return r;
  }
};

// The one-member and the two-member record share their name.
struct UserIdReq {
  std::int64_t user_id = 0;
  static const Record& record() {
    static const Record r = describe<UserIdReq>("UserReq").field("user_id", &UserIdReq::user_id);
    return r;
  }
};

struct UserReq {
  std::int64_t user_id = 0;
  std::string reason;
  static const Record& record() {
    static const Record r =
        describe<UserReq>("UserReq").field("user_id", &UserReq::user_id).field("reason", &UserReq::reason, defaulted);
    return r;
  }
};

struct MentionListReq {
  std::optional<std::uint32_t> limit;
  static const Record& record() {
    static const Record r = describe<MentionListReq>("MentionListReq").field("limit", &MentionListReq::limit);
    return r;
  }
};

enum class Presence : std::uint8_t { Online, Idle, Dnd, Invisible };
std::span<const std::string_view> variant_names(Presence) {
  static constexpr std::string_view names[] = {"online", "idle", "dnd", "invisible"};
  return names;
}

struct PollOption {
  std::string text;
  std::uint8_t weight = 1;
  static const Record& record() {
    static const Record r = describe<PollOption>("PollOption")
                                .field("text", &PollOption::text)
                                .field("weight", &PollOption::weight, defaulted);
    return r;
  }
};

// Every other member kind in one record.
struct Mixed {
  bool flag = false;
  double ratio = 0;
  std::int32_t small = 0;
  Presence presence = Presence::Online;
  std::vector<PollOption> options;
  std::optional<PollOption> best;
  std::vector<std::vector<std::int64_t>> grid;
  nlohmann::json data;
  RawJson raw;
  bool pinned = true;

  static const Record& record() {
    static const Record r = describe<Mixed>("Mixed")
                                .field("flag", &Mixed::flag, defaulted)
                                .field("ratio", &Mixed::ratio, defaulted)
                                .field("small", &Mixed::small, defaulted)
                                .field("presence", &Mixed::presence, defaulted)
                                .field("options", &Mixed::options, defaulted)
                                .field("best", &Mixed::best, defaulted)
                                .field("grid", &Mixed::grid, defaulted)
                                .field("data", &Mixed::data, defaulted)
                                .field("raw", &Mixed::raw, defaulted)
                                .field("pinned", &Mixed::pinned, defaulted);
    return r;
  }
};

template <class T>
std::string failure(std::string_view text) {
  auto r = read<T>(text);
  if (r) return "<accepted>";
  return r.error();
}

TEST(RecordReader, ReadsSendReqByKeyAndByPosition) {
  auto full = read<SendReq>(
      R"({"nonce":"n1","attachments":["a1","b2"],"reply_to":7,"content":"hallo","channel_id":3,"x":{"y":[1,{}]}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->channel_id, 3);
  EXPECT_EQ(full->content, "hallo");
  EXPECT_EQ(full->reply_to, 7);
  EXPECT_EQ(full->attachments, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(full->nonce, "n1");

  auto minimal = read<SendReq>(R"({"channel_id":3,"reply_to":null,"nonce":null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->content, "");
  EXPECT_FALSE(minimal->reply_to);
  EXPECT_TRUE(minimal->attachments.empty());
  EXPECT_FALSE(minimal->nonce);

  auto array = read<SendReq>(R"( [3, "hallo", null, ["a1"], "n"] )");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->channel_id, 3);
  EXPECT_EQ(array->content, "hallo");
  EXPECT_FALSE(array->reply_to);
  EXPECT_EQ(array->attachments, std::vector<std::string>{"a1"});
  EXPECT_EQ(array->nonce, "n");
}

TEST(RecordReader, MessageTable) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      // Wrong kind of payload: the record names itself.
      {"null", "invalid type: null, expected struct SendReq"},
      {R"("x")", R"(invalid type: string "x", expected struct SendReq)"},
      {"5", "invalid type: integer `5`, expected struct SendReq"},
      {"-5", "invalid type: integer `-5`, expected struct SendReq"},
      {"2.5", "invalid type: floating point `2.5`, expected struct SendReq"},
      {"true", "invalid type: boolean `true`, expected struct SendReq"},
      // Members by key.
      {"{}", "missing field `channel_id`"},
      {R"({"content":"x"})", "missing field `channel_id`"},
      {R"({"content":5})", "invalid type: integer `5`, expected a string"},
      {R"({"channel_id":1,"channel_id":2})", "duplicate field `channel_id`"},
      {R"({"channel_id":1,"nonce":null,"nonce":"x"})", "duplicate field `nonce`"},
      {R"({"channel_id":"1"})", R"(invalid type: string "1", expected i64)"},
      {R"({"channel_id":"a\"b\n"})", R"(invalid type: string "a\"b\n", expected i64)"},
      {R"({"channel_id":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"channel_id":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"channel_id":1e2})", "invalid type: floating point `100.0`, expected i64"},
      {R"({"channel_id":-0})", "invalid type: floating point `-0.0`, expected i64"},
      {R"({"channel_id":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"channel_id":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"channel_id":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"channel_id":[]})", "invalid type: sequence, expected i64"},
      {R"({"channel_id":{}})", "invalid type: map, expected i64"},
      {R"({"channel_id":1,"content":null})", "invalid type: null, expected a string"},
      {R"({"channel_id":1,"attachments":null})", "invalid type: null, expected a sequence"},
      {R"({"channel_id":1,"attachments":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"channel_id":1,"attachments":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"channel_id":1,"reply_to":"7"})", R"(invalid type: string "7", expected i64)"},
      // Members by position.
      {"[]", "invalid length 0, expected struct SendReq with 5 elements"},
      {"[1]", "invalid length 2, expected struct SendReq with 5 elements"},
      {R"([1,"x",null])", "invalid length 4, expected struct SendReq with 5 elements"},
      {R"([1,"x",null,[],null,6])", "invalid length 6, expected fewer elements in array"},
      {R"([1,"x",null,[],null,6,[7]])", "invalid length 7, expected fewer elements in array"},
      {R"(["1"])", R"(invalid type: string "1", expected i64)"},
      // Malformed text.
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"({"channel_id":1)", "EOF while parsing an object"},
      {R"({"channel_id":1,})", "trailing comma"},
      {R"([1,"x",])", "trailing comma"},
      {R"([1,"x")", "EOF while parsing a list"},
      {R"({"channel_id":1} x)", "trailing characters"},
      {R"({"channel_id":1}{})", "trailing characters"},
      {R"({channel_id:1})", "key must be a string"},
      {R"({"channel_id" 1})", "expected `:`"},
      {R"({"channel_id":1 "content":"x"})", "expected `,` or `}`"},
      {R"([1 "x"])", "expected `,` or `]`"},
      {R"({"channel_id":01})", "invalid number"},
      {R"({"channel_id":1.})", "invalid number"},
      {R"({"channel_id":-})", "invalid number"},
      {R"({"channel_id":+1})", "expected value"},
      {R"({"channel_id":1e400})", "number out of range"},
      {R"({"channel_id":tru})", "expected ident"},
      {R"({"channel_id":nul)", "EOF while parsing a value"},
      {R"({"channel_id":1,"content":"a\qb"})", "invalid escape"},
      {R"({"channel_id":1,"content":"a\u00g1"})", "invalid escape"},
      {"{\"channel_id\":1,\"content\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"channel_id\":1,\"content\":\"a\xff\"}", "invalid unicode code point"},
      {R"({"channel_id":1,"content":"\udc00"})", "lone leading surrogate in hex escape"},
      {R"({"channel_id":1,"content":"\ud800\u0041"})", "lone leading surrogate in hex escape"},
      {R"({"channel_id":1,"content":"\ud800x"})", "unexpected end of hex escape"},
      {R"({"channel_id":1,"content":"abc)", "EOF while parsing a string"},
      // Unknown members are skipped but must be well-formed.
      {R"({"channel_id":1,"skip":[1,{"a":}]})", "expected value"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<SendReq>(c.text), c.message) << c.text;
}

TEST(RecordReader, TypeErrorsComeBeforeMissingMembers) {
  // The whole object is read before absent members are looked for.
  EXPECT_EQ(failure<SendReq>(R"({"content":"x","reply_to":"no"})"), R"(invalid type: string "no", expected i64)");
  // The first absent member in declared order is named.
  EXPECT_EQ(failure<UserReq>(R"({"reason":"x"})"), "missing field `user_id`");
}

TEST(RecordReader, UnknownMembersAreSkippedEvenWhenRepeated) {
  auto r = read<SendReq>(R"({"x":1,"channel_id":4,"x":[{"deep":[true,null,"s",-1.5e3]}],"x":"again"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->channel_id, 4);
}

TEST(RecordReader, EscapesInKeysAndValuesAreDecoded) {
  auto r = read<SendReq>(R"({"chan\u006eel_id":1,"content":"\u00fc\ud83d\ude00\t\/\"\\"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->content, "ü😀\t/\"\\");
  EXPECT_EQ(failure<SendReq>(R"({"channel_id":1,"chan\u006eel_id":2})"), "duplicate field `channel_id`");
}

TEST(RecordReader, RecordsSharingANameCountTheirOwnMembers) {
  EXPECT_EQ(failure<UserIdReq>("[]"), "invalid length 0, expected struct UserReq with 1 element");
  EXPECT_EQ(failure<UserReq>("[]"), "invalid length 0, expected struct UserReq with 2 elements");
  EXPECT_EQ(failure<UserReq>(R"([5,"x",1])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(failure<UserIdReq>(R"("5")"), R"(invalid type: string "5", expected struct UserReq)");

  auto id_only = read<UserReq>("[5]");
  ASSERT_TRUE(id_only) << id_only.error();
  EXPECT_EQ(id_only->user_id, 5);
  EXPECT_EQ(id_only->reason, "");
  auto both = read<UserReq>(R"([5,"Spam"])");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->reason, "Spam");
  // A member with a default may be left out, but not sent as null.
  EXPECT_EQ(failure<UserReq>(R"({"user_id":5,"reason":null})"), "invalid type: null, expected a string");
}

TEST(RecordReader, IntegerWidthsAndOptionalNumbers) {
  struct Case {
    std::string_view text;
    std::string_view message;  // empty: accepted
    std::optional<std::uint32_t> limit;
  };
  const Case cases[] = {
      {"{}", "", std::nullopt},
      {R"({"limit":null})", "", std::nullopt},
      {R"({"limit":0})", "", 0u},
      {R"({"limit":4294967295})", "", 4294967295u},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32", std::nullopt},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32", std::nullopt},
      {R"({"limit":10.0})", "invalid type: floating point `10.0`, expected u32", std::nullopt},
      {R"({"limit":1e1})", "invalid type: floating point `10.0`, expected u32", std::nullopt},
      {R"({"limit":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u32",
       std::nullopt},
      {"[null]", "", std::nullopt},
      {"[7]", "", 7u},
      {"[]", "invalid length 0, expected struct MentionListReq with 1 element", std::nullopt},
      {"null", "invalid type: null, expected struct MentionListReq", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read<MentionListReq>(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->limit, c.limit) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
}

TEST(RecordReader, OtherMemberKinds) {
  auto r = read<Mixed>(R"({
      "flag": true, "ratio": 2, "small": -2147483648, "presence": "dnd",
      "options": [{"text": "a"}, ["b", 3]], "best": null, "grid": [[1, 2], []],
      "data": {"sdp": "v=0", "n": [1, -2, 2.5, 18446744073709551615], "z": null, "z": false},
      "raw": { "k" : [1, 2] }, "pinned": false })");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_EQ(r->small, -2147483648);
  EXPECT_EQ(r->presence, Presence::Dnd);
  ASSERT_EQ(r->options.size(), 2u);
  EXPECT_EQ(r->options[0].text, "a");
  EXPECT_EQ(r->options[0].weight, 1);
  EXPECT_EQ(r->options[1].text, "b");
  EXPECT_EQ(r->options[1].weight, 3);
  EXPECT_FALSE(r->best);
  EXPECT_EQ(r->grid, (std::vector<std::vector<std::int64_t>>{{1, 2}, {}}));
  EXPECT_EQ(r->data["sdp"], "v=0");
  EXPECT_EQ(r->data["n"][1].get<std::int64_t>(), -2);
  EXPECT_TRUE(r->data["n"][3].is_number_unsigned());
  EXPECT_EQ(r->data["z"], false);  // a repeated key inside a free value keeps its last value
  EXPECT_EQ(r->raw.text, R"({ "k" : [1, 2] })");
  EXPECT_FALSE(r->pinned);

  auto defaults = read<Mixed>("{}");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_TRUE(defaults->pinned);  // a left-out member keeps the value the struct gives it
  EXPECT_TRUE(defaults->raw.is_null());
  EXPECT_TRUE(defaults->data.is_null());

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"flag":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"ratio":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"small":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"small":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"presence":"away"})", "unknown variant `away`, expected one of `online`, `idle`, `dnd`, `invisible`"},
      {R"({"presence":"Online"})", "unknown variant `Online`, expected one of `online`, `idle`, `dnd`, `invisible`"},
      {R"({"presence":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"presence":{"idle":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"presence":{"idle":null,"dnd":null}})", "invalid value: map, expected map with a single key"},
      {R"({"options":[{"text":"a"},{"txt":"b"}]})", "missing field `text`"},
      {R"({"options":[{"text":"a","text":"b"}]})", "duplicate field `text`"},
      {R"({"options":[5]})", "invalid type: integer `5`, expected struct PollOption"},
      {R"({"options":[[]]})", "invalid length 0, expected struct PollOption with 2 elements"},
      {R"({"options":[{"text":"a","weight":256}]})", "invalid value: integer `256`, expected u8"},
      {R"({"best":{"weight":2}})", "missing field `text`"},
      {R"({"grid":[[1,"2"]]})", R"(invalid type: string "2", expected i64)"},
      {R"({"data":{"a":}})", "expected value"},
      {R"({"pinned":null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Mixed>(c.text), c.message) << c.text;

  auto tagged = read<Mixed>(R"({"presence":{"idle":null}})");
  ASSERT_TRUE(tagged) << tagged.error();
  EXPECT_EQ(tagged->presence, Presence::Idle);
}

TEST(RecordReader, NestingIsBounded) {
  std::string deep_ok = R"({"channel_id":1,"x":)" + std::string(120, '[') + std::string(120, ']') + "}";
  EXPECT_TRUE(read<SendReq>(deep_ok));
  std::string too_deep = R"({"channel_id":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(failure<SendReq>(too_deep), "recursion limit exceeded");
  auto value = parse_json(std::string(100000, '['));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "recursion limit exceeded");
}

TEST(RecordReader, RequestFailuresAnswerBadRequest) {
  auto r = read_request<SendReq>(RawJson{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
  EXPECT_EQ(r.error().msg, "Ungültige Anfrage: invalid type: null, expected struct SendReq");

  auto dup = read_request<SendReq>(R"({"channel_id":1,"content":"a","content":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().msg, "Ungültige Anfrage: duplicate field `content`");

  auto ok = read_request<SendReq>(RawJson{R"({"channel_id":9})"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->channel_id, 9);
}

TEST(RecordReader, FreeValues) {
  auto v = parse_json(R"( {"b":[1,-1,1.5,"s",true,null],"a":{}} )");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, nlohmann::json::parse(R"({"a":{},"b":[1,-1,1.5,"s",true,null]})"));
  EXPECT_EQ(parse_json("[1,]").error(), "trailing comma");
  EXPECT_FALSE(check_json(R"({"a":[1,2,{"b":null}]})"));
  EXPECT_EQ(check_json("{} {}"), "trailing characters");
  EXPECT_EQ(check_json("nan"), "expected ident");
}

}  // namespace
}  // namespace korvo::json
