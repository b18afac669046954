#include "http/errors.hpp"

#include <nlohmann/json.hpp>

namespace korvo::http {

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response json_ok(const nlohmann::json& value, unsigned status) { return json_response(status, json_text(value)); }

Response error_response(const ApiError& err) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = err.to_json();
  return json_response(static_cast<unsigned>(err.status()), json_text(body));
}

}  // namespace korvo::http
