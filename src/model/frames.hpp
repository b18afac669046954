#pragma once
// The three kinds of gateway frame: the request a client sends, the reply that answers it and
// the event the server pushes. Encoded frames are shared, immutable texts: an event is encoded
// once and the same bytes are queued for every receiver.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error/api_error.hpp"
#include "base/record/record_reader.hpp"

namespace korvo::ws {

using SharedText = std::shared_ptr<const std::string>;

// A request: {"id": n, "op": "name", "d": payload}, or the array [id, op] / [id, op, d].
struct Req {
  std::optional<std::uint64_t> id;  // absent or null: the request gets no reply
  std::string op;                   // exactly as sent
  json::RawJson d;                   // the payload's text, untouched; "null" when absent

  static const json::Record& record();
  bool operator==(const Req&) const = default;
};

// What an operation answers: its result value or its error.
using OpResult = std::expected<nlohmann::json, ApiError>;

// Reads one request from the text of a frame. Anything that is not a request fails with the
// reader's message, which names the envelope "struct Req"; the session answers such frames on
// its own terms, so the message is for logs and tests only.
std::expected<Req, std::string> parse_req(std::string_view text);

// {"d":result,"ok":true,"re":id} or {"err":{"code":..,"msg":..},"ok":false,"re":id}; re is null
// without an id.
SharedText encode_reply(std::optional<std::uint64_t> id, OpResult result);
// The end of a success reply, for writers that write the result's text themselves after
// kReplyHead: ,"ok":true,"re":id}. Together they give encode_reply's bytes.
inline constexpr std::string_view kReplyHead = "{\"d\":";
void write_reply_tail(std::string& out, std::optional<std::uint64_t> id);
// The failure reply without an ApiError at hand.
SharedText error_reply(std::optional<std::uint64_t> id, ErrorKind kind, std::string text);

// {"ev":name,"d":payload}: ev first, then the payload with its keys in byte order.
SharedText encode_event(std::string_view name, const nlohmann::json& payload);
// Appends "ev":name, the first member of an event frame, to an object whose "{" is already
// written. Writers that build an event's payload themselves start with it too.
void serialize_event_name(std::string& out, std::string_view name);

}  // namespace korvo::ws
