#include "net/ws/admission.hpp"

#include <boost/beast/core/string.hpp>

#include "state/app_state.hpp"

namespace korvo::ws {

namespace bhttp = boost::beast::http;

namespace {

HttpResponse text_response(bhttp::status status, std::string_view text) {
  HttpResponse res(status, 11);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any value of the header, read as a comma-separated list, holds the token (ASCII
// case ignored). Repeated headers count as one list.
bool has_token(const bhttp::fields& headers, bhttp::field name, std::string_view token) {
  for (auto [it, end] = headers.equal_range(name); it != end; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      const auto comma = v.find(',');
      if (boost::beast::iequals(trim(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool equals(const bhttp::fields& headers, bhttp::field name, std::string_view value) {
  auto it = headers.find(name);
  return it != headers.end() && boost::beast::iequals(std::string_view(it->value().data(), it->value().size()), value);
}

constexpr std::string_view kNoUpgradeState =
    "WebSocket request couldn't be upgraded since no upgrade state was present";
constexpr std::string_view kBadVersion = "`Sec-WebSocket-Version` header did not include '13'";

}  // namespace

std::optional<HttpResponse> upgrade_refusal(bhttp::verb method, unsigned version, const bhttp::fields& headers) {
  if (method != bhttp::verb::get) return text_response(bhttp::status::method_not_allowed, "Request method must be `GET`");
  if (!has_token(headers, bhttp::field::connection, "upgrade")) {
    return text_response(bhttp::status::bad_request, "Connection header did not include 'upgrade'");
  }
  if (!has_token(headers, bhttp::field::upgrade, "websocket")) {
    return text_response(bhttp::status::bad_request, "`Upgrade` header did not include 'websocket'");
  }
  if (!equals(headers, bhttp::field::sec_websocket_version, "13")) {
    return text_response(bhttp::status::bad_request, kBadVersion);
  }
  if (headers.find(bhttp::field::sec_websocket_key) == headers.end()) {
    return text_response(bhttp::status::bad_request, "`Sec-WebSocket-Key` header missing");
  }
  // Only an HTTP/1.1 connection can be switched to the WebSocket protocol.
  if (version != 11) return text_response(bhttp::status::upgrade_required, kNoUpgradeState);
  return std::nullopt;
}

HttpResponse h2_upgrade_refusal(std::string_view method, std::optional<std::string_view> protocol,
                                const bhttp::fields& headers) {
  if (method != "CONNECT") return text_response(bhttp::status::method_not_allowed, "Request method must be `CONNECT`");
  if (!protocol || !boost::beast::iequals(*protocol, "websocket")) {
    return text_response(bhttp::status::bad_request, "`:protocol` pseudo-header did not include 'websocket'");
  }
  if (!equals(headers, bhttp::field::sec_websocket_version, "13")) {
    return text_response(bhttp::status::bad_request, kBadVersion);
  }
  return text_response(bhttp::status::upgrade_required, kNoUpgradeState);
}

hub::ConnectionLimits connection_limits(const AppState& state, const boost::asio::ip::address& addr) {
  const auto& limits = state.config.limits;
  hub::ConnectionLimits out{.total = limits.max_connections, .per_address = std::nullopt};
  if (!is_loopback(addr)) out.per_address = limits.max_connections_per_ip;
  return out;
}

ApiError refusal_error(hub::RegistrationRefused refused) {
  if (refused == hub::RegistrationRefused::ServerFull) return ApiError(ErrorKind::ServerFull, "Server ist ausgelastet");
  return ApiError::rate_limited();
}

std::optional<ApiError> admission_refusal(const AppState& state, const boost::asio::ip::address& addr) {
  const hub::ConnectionLimits limits = connection_limits(state, addr);
  if (state.hub.connection_count() >= limits.total) return refusal_error(hub::RegistrationRefused::ServerFull);
  if (limits.per_address && state.hub.address_count(addr) >= *limits.per_address) {
    return refusal_error(hub::RegistrationRefused::AddressFull);
  }
  return std::nullopt;
}

}  // namespace korvo::ws
