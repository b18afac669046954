#include "model/frames.hpp"

#include "base/json/json_write.hpp"

namespace korvo::ws {

const json::Record& Req::record() {
  static const json::Record r = json::describe<Req>("Req")
                                   .field("id", &Req::id)
                                   .field("op", &Req::op)
                                   .field("d", &Req::d, json::defaulted);
  return r;
}

namespace {

// The value of "re" and the closing brace.
void write_reply_re(std::string& out, std::optional<std::uint64_t> id) {
  if (id) {
    json::write_uint(out, *id);
  } else {
    out += "null";
  }
  out += '}';
}

}  // namespace

std::expected<Req, std::string> parse_req(std::string_view text) { return json::read<Req>(text); }

SharedText encode_reply(std::optional<std::uint64_t> id, OpResult result) {
  std::string out;
  // Keys in byte order: "d" / "err", then "ok", then "re".
  if (result) {
    out += kReplyHead;
    json::write(out, *result);
    write_reply_tail(out, id);
    return std::make_shared<const std::string>(std::move(out));
  }
  out += "{\"err\":";
  json::write(out, result.error().to_json());
  out += ",\"ok\":false,\"re\":";
  write_reply_re(out, id);
  return std::make_shared<const std::string>(std::move(out));
}

void write_reply_tail(std::string& out, std::optional<std::uint64_t> id) {
  out += ",\"ok\":true,\"re\":";
  write_reply_re(out, id);
}

SharedText error_reply(std::optional<std::uint64_t> id, ErrorKind kind, std::string text) {
  return encode_reply(id, std::unexpected(ApiError(kind, std::move(text))));
}

void serialize_event_name(std::string& out, std::string_view name) {
  out += "\"ev\":";
  json::write_string(out, name);
}

SharedText encode_event(std::string_view name, const nlohmann::json& payload) {
  std::string out;
  out.reserve(128);
  out += '{';
  serialize_event_name(out, name);
  out += ",\"d\":";
  json::write(out, payload);
  out += '}';
  return std::make_shared<const std::string>(out);
}

}  // namespace korvo::ws
