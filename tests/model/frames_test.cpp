/*
 * Follows a websocket frame in both directions. Incoming text goes through parse_req, which splits
 * the envelope into id, op and the unread text of d; json::read_request then turns that text into
 * the record of one operation. Outgoing replies and events are compared as exact text, so key
 * order and spacing are part of what is expected.
 */
#include "model/frames.hpp"

#include <gtest/gtest.h>

namespace korvo::ws {
namespace {

TEST(Frames, EnvelopeTable) {
  // Refused rows leave id, op and d out; these stay empty and are not compared, because the loop
  // moves on first.
  struct Case {
    std::string_view text;
    bool is_request;
    // Empty stands for both a missing id and an explicit null, while 0 is an id like others. The
    // range is that of an unsigned 64-bit number: 18446744073709551615 passes and the next number
    // is refused.
    std::optional<std::uint64_t> id;
    std::string_view op;
    std::string_view d;
  };
  // A missing d is expected as the text null, the same as an explicit one. Unknown fields are
  // skipped even when repeated, as the row with two x shows, but a repeated id, op or d refuses
  // the frame. The array form goes by position (id, op, d) and takes two or three elements. An id
  // written as -0, 1.0 or 1e0 is refused although its value is whole.
  const Case cases[] = {
      {R"({"op":"ping"})", true, std::nullopt, "ping", "null"},
      {R"({"op":"ping","id":null,"d":null})", true, std::nullopt, "ping", "null"},
      {R"({"id":0,"op":"ping"})", true, 0, "ping", "null"},
      {R"({"d":{"a":1},"op":"message.send","id":42})", true, 42, "message.send", R"({"a":1})"},
      {R"({"id":18446744073709551615,"op":"ping"})", true, 18446744073709551615ull, "ping", "null"},
      {R"({"id":1,"op":"ping","x":[1,2]})", true, 1, "ping", "null"},
      {R"({"x":1,"op":"ping","x":{"y":2}})", true, std::nullopt, "ping", "null"},
      {R"({"op":" Ping\t"})", true, std::nullopt, " Ping\t", "null"},
      {R"({"op":""})", true, std::nullopt, "", "null"},
      {"\n\t {\"id\":1,\"op\":\"ping\"} \r\n", true, 1, "ping", "null"},
      // The payload is kept as sent, duplicate keys and all: only its operation reads it.
      {R"({"op":"x","d": {"b" : 1, "b":[1, 2]} })", true, std::nullopt, "x", R"({"b" : 1, "b":[1, 2]})"},
      {R"({"op":"x","d":"text"})", true, std::nullopt, "x", R"("text")"},
      // Array form.
      {R"([7,"ping"])", true, 7, "ping", "null"},
      {R"([null,"ping",{}])", true, std::nullopt, "ping", "{}"},
      {R"([7,"ping",[1]])", true, 7, "ping", "[1]"},
      {R"(["ping"])", false},
      {R"([7])", false},
      {"[]", false},
      {R"([7,"ping",{},4])", false},
      // Not requests.
      {R"({"id":1})", false},
      {R"({"id":"1","op":"ping"})", false},
      {R"({"id":-1,"op":"ping"})", false},
      {R"({"id":-0,"op":"ping"})", false},
      {R"({"id":1.0,"op":"ping"})", false},
      {R"({"id":1e0,"op":"ping"})", false},
      {R"({"id":18446744073709551616,"op":"ping"})", false},
      {R"({"id":true,"op":"ping"})", false},
      {R"({"id":1,"id":2,"op":"ping"})", false},
      {R"({"op":"ping","op":"ping"})", false},
      {R"({"op":"ping","d":1,"d":1})", false},
      {R"({"op":5})", false},
      {R"({"op":null})", false},
      {R"({"id":1,"op":"ping"}x)", false},
      {R"({"id":1,"op":"ping"}{})", false},
      {R"({"op":"ping","x":[1,}])", false},
      {R"({"op":"ping","d":{"a":1,}})", false},
      {R"({"op":"ping",})", false},
      {"{\"op\":\"p\xffing\"}", false},
      {"", false},
      {"   ", false},
      {"null", false},
      {"42", false},
      {R"("ping")", false},
  };
  for (const auto& c : cases) {
    auto req = parse_req(c.text);
    // ASSERT, because the checks below dereference req. The message carries the parser's error
    // when a row that should pass was refused.
    ASSERT_EQ(req.has_value(), c.is_request) << c.text << (req ? "" : ": " + req.error());
    if (!req) continue;
    EXPECT_EQ(req->id, c.id) << c.text;
    EXPECT_EQ(req->op, c.op) << c.text;
    EXPECT_EQ(req->d.text, c.d) << c.text;
  }
}

// Pins the wording of the refusals. A one-element array is told that 3 elements are expected,
// although the table above accepts two, since d may be left out.
TEST(Frames, RefusalsNameTheEnvelope) {
  EXPECT_EQ(parse_req(R"({"id":1})").error(), "missing field `op`");
  EXPECT_EQ(parse_req(R"({"id":1,"id":2,"op":"ping"})").error(), "duplicate field `id`");
  EXPECT_EQ(parse_req("42").error(), "invalid type: integer `42`, expected struct Req");
  EXPECT_EQ(parse_req("[7]").error(), "invalid length 1, expected struct Req with 3 elements");
  EXPECT_EQ(parse_req(R"([7,"ping",{},4])").error(), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(parse_req(R"({"id":-1,"op":"ping"})").error(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(parse_req(R"({"id":1,"op":"ping"} x)").error(), "trailing characters");
}

// The payload's duplicates are not the envelope's business, but its record refuses them.
struct ChannelReq {
  std::int64_t channel_id = 0;
  // The function-local static is built on the first call and lives until the program ends, so the
  // returned reference stays valid. The name given to describe is the one that the messages below
  // show after "expected struct".
  static const json::Record& record() {
    static const json::Record r = json::describe<ChannelReq>("ChannelReq").field("channel_id", &ChannelReq::channel_id);
    return r;
  }
};

TEST(Frames, PayloadIsReadByItsOperationsRecord) {
  auto req = parse_req(R"({"id":3,"op":"channel.ack","d":{"channel_id":1,"channel_id":2}})");
  ASSERT_TRUE(req) << req.error();
  auto rec = json::read_request<ChannelReq>(req->d);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().kind, ErrorKind::BadRequest);
  EXPECT_EQ(rec.error().msg, "Ungültige Anfrage: duplicate field `channel_id`");

  // The envelope is valid without d. The refusal comes one step later, when the record is read
  // from the text null.
  auto absent = parse_req(R"({"op":"channel.ack"})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(json::read_request<ChannelReq>(absent->d).error().msg,
            "Ungültige Anfrage: invalid type: null, expected struct ChannelReq");
  // The payload text keeps its quotes, so the record sees a string and not the number 7.
  auto wrong = parse_req(R"({"op":"channel.ack","d":"7"})");
  EXPECT_EQ(json::read_request<ChannelReq>(wrong->d).error().msg,
            R"(Ungültige Anfrage: invalid type: string "7", expected struct ChannelReq)");
  // A record can be read from an array by position too: the first element fills channel_id.
  auto array = parse_req(R"({"op":"channel.ack","d":[7]})");
  EXPECT_EQ(json::read_request<ChannelReq>(array->d)->channel_id, 7);
}

// The re field repeats the request's id, or is null when there was none. Success carries d,
// failure carries err with a code and a message, and ok tells them apart. The largest 64-bit id
// must come out digit for digit.
TEST(Frames, Replies) {
  EXPECT_EQ(*encode_reply(5, nlohmann::json::object()), R"({"d":{},"ok":true,"re":5})");
  EXPECT_EQ(*encode_reply(std::nullopt, std::unexpected(ApiError::rate_limited())),
            R"({"err":{"code":"RATE_LIMITED","msg":"Zu viele Anfragen, bitte kurz warten"},"ok":false,"re":null})");
  EXPECT_EQ(*encode_reply(18446744073709551615ull, nlohmann::json(nullptr)),
            R"({"d":null,"ok":true,"re":18446744073709551615})");
  EXPECT_EQ(*encode_reply(0, nlohmann::json::array()), R"({"d":[],"ok":true,"re":0})");
  // Keys in byte order at every level.
  nlohmann::json d;
  // Inserted as user_id, b, A but expected as A, b, user_id: upper case sorts before lower case in
  // byte order.
  d["user_id"] = 3;
  // A brace list made up of pairs that start with a string becomes a JSON object, here with z
  // placed before a on purpose.
  d["b"] = {{"z", 1}, {"a", nlohmann::json::array({true, "x"})}};
  d["A"] = -1;
  EXPECT_EQ(*encode_reply(9, d), R"({"d":{"A":-1,"b":{"a":[true,"x"],"z":1},"user_id":3},"ok":true,"re":9})");
  EXPECT_EQ(*error_reply(std::nullopt, ErrorKind::BadRequest, "Ungültiges JSON"),
            R"({"err":{"code":"BAD_REQUEST","msg":"Ungültiges JSON"},"ok":false,"re":null})");
}

TEST(Frames, Events) {
  nlohmann::json payload;
  payload["user_id"] = 3;
  payload["channel_id"] = 9;
  // Here ev stands before d, which is not byte order, unlike the keys of the payload and of the
  // replies.
  EXPECT_EQ(*encode_event("typing", payload), R"({"ev":"typing","d":{"channel_id":9,"user_id":3}})");
  EXPECT_EQ(*encode_event("presence.update", nullptr), R"({"ev":"presence.update","d":null})");

  // A writer of its own starts the frame the same way.
  std::string out = "{";
  // Appends to the string it is given and adds neither a comma nor a closing brace; the caller has
  // to finish the object.
  serialize_event_name(out, "message.updated");
  EXPECT_EQ(out, R"({"ev":"message.updated")");
}

}  // namespace
}  // namespace korvo::ws
