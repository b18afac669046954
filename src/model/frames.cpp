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

std::expected<Req, std::string> parse_req(std::string_view text) { return json::read<Req>(text); }

SharedText encode_reply(std::optional<std::uint64_t> id, OpResult result) {
  std::string out;
  // Keys in byte order: "d" / "err", then "ok", then "re".
  if (result) {
    out += "{\"d\":";
    json::write(out, *result);
    out += ",\"ok\":true,\"re\":";
  } else {
    out += "{\"err\":";
    json::write(out, result.error().to_json());
    out += ",\"ok\":false,\"re\":";
  }
  if (id) {
    json::write_uint(out, *id);
  } else {
    out += "null";
  }
  out += '}';
  return std::make_shared<const std::string>(std::move(out));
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
