#include "app/router.hpp"

#include <charconv>

#include "base/paths.hpp"
#include "features/auth/routes.hpp"
#include "features/files/routes.hpp"
#include "net/http/cors.hpp"
#include "net/http/errors.hpp"
#include "state/app_state.hpp"
#include "state/records.hpp"

namespace bhttp = boost::beast::http;

namespace korvo::http {

namespace {

constexpr std::uint64_t kJsonBodyLimit = 2 * 1024 * 1024;

enum class Route {
  Root,
  Info,
  Register,
  Login,
  Logout,
  Link,
  Files,
  FileById,
  Avatar,
  AvatarsById,
  Icon,
  Ws,
};

struct Match {
  Route route;
  std::string param;  // the raw {id} / {user_id} segment
};

std::optional<Match> match_path(std::string_view path) {
  static const std::pair<std::string_view, Route> exact[] = {
      {"/", Route::Root},
      {"/api/v1/info", Route::Info},
      {"/api/v1/auth/register", Route::Register},
      {"/api/v1/auth/login", Route::Login},
      {"/api/v1/auth/logout", Route::Logout},
      {"/api/v1/auth/link", Route::Link},
      {"/api/v1/files", Route::Files},
      {"/api/v1/avatar", Route::Avatar},
      {"/api/v1/icon", Route::Icon},
      {"/api/v1/ws", Route::Ws},
  };
  for (const auto& [p, r] : exact) {
    if (path == p) return Match{r, {}};
  }
  auto param_after = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!path.starts_with(prefix)) return std::nullopt;
    auto seg = path.substr(prefix.size());
    if (seg.empty() || seg.find('/') != std::string_view::npos) return std::nullopt;
    return std::string(seg);
  };
  if (auto id = param_after("/api/v1/files/")) return Match{Route::FileById, *id};
  if (auto id = param_after("/api/v1/avatars/")) return Match{Route::AvatarsById, *id};
  return std::nullopt;
}

// The methods of a path in the order they were added; GET paths also serve HEAD.
std::string_view allow_list(Route r) {
  switch (r) {
    case Route::Root:
    case Route::Info:
    case Route::FileById:
    case Route::AvatarsById:
    case Route::Ws: return "GET,HEAD";
    case Route::Avatar: return "POST,DELETE";
    case Route::Icon: return "GET,HEAD,POST";
    default: return "POST";
  }
}

// Whether the method is one of the path's: read from the same list as the allow header,
// so the two never disagree.
bool method_allowed(Route r, bhttp::verb m) {
  const std::string_view name = bhttp::to_string(m);
  std::string_view list = allow_list(r);
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding; with `plus_is_space` also '+' (form encoding).
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::int64_t> parse_i64(std::string_view s, std::string& why) {
  if (s.empty()) {
    why = "cannot parse integer from empty string";
    return std::nullopt;
  }
  bool negative = false;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    why = "invalid digit found in string";
    return std::nullopt;
  }
  std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) {
    why = negative ? "number too small to fit in target type" : "number too large to fit in target type";
    return std::nullopt;
  }
  return v;
}

std::expected<UploadQuery, std::string> parse_upload_query(const std::optional<std::string>& query) {
  std::optional<std::int64_t> channel;
  std::optional<std::string> filename;
  std::string_view q = query ? std::string_view(*query) : std::string_view();
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = utf8_lossy(percent_decode(pair.substr(0, eq), true));
    std::string value =
        eq == std::string_view::npos ? std::string() : utf8_lossy(percent_decode(pair.substr(eq + 1), true));
    if (key == "channel_id") {
      if (channel) return std::unexpected("duplicate field `channel_id`");
      std::string why;
      channel = parse_i64(value, why);
      if (!channel) return std::unexpected(why);
    } else if (key == "filename") {
      if (filename) return std::unexpected("duplicate field `filename`");
      filename = std::move(value);
    }
  }
  if (!channel) return std::unexpected("missing field `channel_id`");
  if (!filename) return std::unexpected("missing field `filename`");
  return UploadQuery{*channel, std::move(*filename)};
}

bool header_has_token(const bhttp::fields& h, bhttp::field name, std::string_view token) {
  for (auto it = h.find(name); it != h.end() && it->name() == name; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      auto comma = v.find(',');
      auto part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (boost::beast::iequals(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool header_equals(const bhttp::fields& h, bhttp::field name, std::string_view value) {
  auto it = h.find(name);
  return it != h.end() && boost::beast::iequals(std::string_view(it->value().data(), it->value().size()), value);
}

// Why a request to the WebSocket path cannot be upgraded; none when it is a valid
// HTTP/1.1 upgrade request.
std::optional<Response> websocket_refusal(const RequestHead& req) {
  if (req.version >= 20) {
    if (req.method != bhttp::verb::connect) return text_response(405, "Request method must be `CONNECT`");
    return text_response(400, "`:protocol` pseudo-header did not include 'websocket'");
  }
  if (req.method != bhttp::verb::get) return text_response(405, "Request method must be `GET`");
  if (!header_has_token(req.headers, bhttp::field::connection, "upgrade")) {
    return text_response(400, "Connection header did not include 'upgrade'");
  }
  if (!header_equals(req.headers, bhttp::field::upgrade, "websocket")) {
    return text_response(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!header_equals(req.headers, bhttp::field::sec_websocket_version, "13")) {
    return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (req.headers.find(bhttp::field::sec_websocket_key) == req.headers.end()) {
    return text_response(400, "`Sec-WebSocket-Key` header missing");
  }
  return std::nullopt;
}

// Reads the whole body of a JSON route within the limit; the router's own plain-text
// answer otherwise.
boost::asio::awaitable<std::expected<std::string, Response>> read_json_body(const RequestHead& req,
                                                                           BodySource& body) {
  const auto too_long = [] { return text_response(413, "Failed to buffer the request body: length limit exceeded"); };
  if (auto it = req.headers.find(bhttp::field::content_length); it != req.headers.end()) {
    std::uint64_t declared = 0;
    std::string_view v(it->value().data(), it->value().size());
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), declared);
    if ((ec == std::errc() && declared > kJsonBodyLimit) || ec == std::errc::result_out_of_range) {
      co_return std::unexpected(too_long());
    }
  }
  std::string out;
  for (;;) {
    auto chunk = co_await body.next();
    if (chunk.kind == BodyChunk::Kind::End) break;
    if (chunk.kind == BodyChunk::Kind::Error) {
      co_return std::unexpected(text_response(400, "Failed to buffer the request body: error reading a body from connection"));
    }
    if (out.size() + chunk.data.size() > kJsonBodyLimit) co_return std::unexpected(too_long());
    out.append(chunk.data);
  }
  co_return out;
}

Response preflight() {
  Response r(200);
  r.set("access-control-allow-origin", kCorsAllowOrigin);
  r.set("vary", kCorsVary);
  r.set("access-control-allow-methods", "GET,POST,DELETE");
  r.set("access-control-allow-headers", "authorization,content-type");
  return r;
}

Response route_root() {
  return text_response(200, "Korvo-Server laeuft. Verbinde dich mit der Korvo-App.\n");
}

Response route_info(const AppState& state) { return json_ok(server_info_json(state)); }

class AppRouter final : public Router {
 public:
  AppRouter(std::shared_ptr<AppState> state, std::shared_ptr<WebSocketEndpoint> ws)
      : state_(std::move(state)), ws_(std::move(ws)) {}

  std::shared_ptr<WebSocketEndpoint> upgrade_target(const RequestHead& req) override {
    if (!ws_ || req.version >= 20 || req.path != "/api/v1/ws") return nullptr;
    if (websocket_refusal(req)) return nullptr;
    return ws_;
  }

  boost::asio::awaitable<Response> handle(RequestHead& req, BodySource& body) override {
    if (req.method == bhttp::verb::options) co_return preflight();
    Response res = co_await dispatch(req, body);
    add_cors_headers(res);
    co_return res;
  }

 private:
  boost::asio::awaitable<Response> dispatch(RequestHead& req, BodySource& body) {
    auto m = match_path(req.path);
    if (!m) co_return Response(404);
    if (!method_allowed(m->route, req.method)) {
      Response r(405);
      r.set("allow", allow_list(m->route));
      co_return r;
    }
    AppState& st = *state_;
    switch (m->route) {
      case Route::Root: co_return route_root();
      case Route::Info: co_return route_info(st);
      case Route::Register:
      case Route::Login:
      case Route::Link: {
        auto text = co_await read_json_body(req, body);
        if (!text) co_return std::move(text.error());
        if (m->route == Route::Register) co_return co_await route_auth_register(st, req, std::move(*text));
        if (m->route == Route::Login) co_return co_await route_auth_login(st, req, std::move(*text));
        co_return co_await route_auth_link(st, req, std::move(*text));
      }
      case Route::Logout: co_return co_await route_auth_logout(st, req);
      case Route::Files: {
        auto q = parse_upload_query(req.query);
        if (!q) co_return text_response(400, "Failed to deserialize query string: " + q.error());
        co_return co_await route_files_upload(st, req, std::move(*q), body);
      }
      case Route::FileById: {
        std::string id = percent_decode(m->param, false);
        if (!is_valid_utf8(id)) co_return text_response(400, "Invalid URL: Cannot parse `" + utf8_lossy(id) + "` to a `String`");
        co_return co_await route_files_download(st, req, std::move(id));
      }
      case Route::Avatar:
        if (req.method == bhttp::verb::delete_) co_return co_await route_avatar_delete(st, req);
        co_return co_await route_avatar_upload(st, req, body);
      case Route::AvatarsById: {
        std::string seg = utf8_lossy(percent_decode(m->param, false));
        std::string why;
        auto id = parse_i64(seg, why);
        if (!id) co_return text_response(400, "Invalid URL: Cannot parse `" + seg + "` to a `i64`");
        co_return co_await route_avatars_get(st, req, *id);
      }
      case Route::Icon:
        if (req.method == bhttp::verb::post) co_return co_await route_icon_upload(st, req, body);
        co_return co_await route_icon_get(st);
      case Route::Ws: {
        if (auto refusal = websocket_refusal(req)) co_return std::move(*refusal);
        co_return text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
      }
    }
    co_return Response(404);
  }

  std::shared_ptr<AppState> state_;
  std::shared_ptr<WebSocketEndpoint> ws_;
};

}  // namespace

std::shared_ptr<Router> build_router(std::shared_ptr<AppState> state, std::shared_ptr<WebSocketEndpoint> ws) {
  return std::make_shared<AppRouter>(std::move(state), std::move(ws));
}

}  // namespace korvo::http
