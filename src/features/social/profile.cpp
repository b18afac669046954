#include "features/social/profile.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "model/text.hpp"
#include "net/ws/dispatch.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/records.hpp"
#include "store/users.hpp"

namespace korvo::social {

namespace {

constexpr std::array<std::string_view, 4> kPresences = {"online", "idle", "dnd", "invisible"};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_colour(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (char c : s.substr(1)) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The new value of one text field: the stored one when the request leaves it out.
std::expected<std::string, ApiError> merged(const std::optional<std::string>& given, const std::string& stored,
                                            std::size_t maximum, bool multi_line, std::string_view label) {
  if (!given) return stored;
  return validate_text(*given, maximum, multi_line, label);
}

}  // namespace

const korvo::json::Record& ProfileReq::record() {
  static const korvo::json::Record r = korvo::json::describe<ProfileReq>("ProfileReq")
                                   .field("display_name", &ProfileReq::display_name)
                                   .field("status_text", &ProfileReq::status_text)
                                   .field("bio", &ProfileReq::bio)
                                   .field("banner", &ProfileReq::banner);
  return r;
}

const korvo::json::Record& PresenceReq::record() {
  static const korvo::json::Record r = korvo::json::describe<PresenceReq>("PresenceReq").field("presence", &PresenceReq::presence);
  return r;
}

bool validate_banner(std::string_view banner) {
  if (banner.empty()) return true;
  const auto comma = banner.find(',');
  if (comma == std::string_view::npos) return is_colour(banner);
  return is_colour(banner.substr(0, comma)) && is_colour(banner.substr(comma + 1));
}

boost::asio::awaitable<ws::OpResult> op_user_update(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<ProfileReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  auto loaded = co_await store::load_user(*state.db, ctx.user_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::unexpected(ApiError::internal());
  const User& me = **loaded;

  auto display_name = merged(req->display_name, me.display_name, 32, false, "Anzeigename");
  if (!display_name) co_return std::unexpected(std::move(display_name.error()));
  auto status_text = merged(req->status_text, me.status_text, 128, false, "Statusmeldung");
  if (!status_text) co_return std::unexpected(std::move(status_text.error()));
  auto bio = merged(req->bio, me.bio, 190, true, "Über mich");
  if (!bio) co_return std::unexpected(std::move(bio.error()));
  std::string banner = me.banner;
  if (req->banner) {
    if (!validate_banner(*req->banner)) {
      co_return std::unexpected(ApiError(ErrorKind::Validation, "Banner: ungültige Farbe"));
    }
    banner = ascii_lower(*req->banner);
  }

  auto job = [user = ctx.user_id, name = std::move(*display_name), status = std::move(*status_text),
              bio = std::move(*bio), banner = std::move(banner)](db::Connection& conn) {
    return store::update_profile(conn, user, name, status, bio, banner);
  };
  auto updated = co_await state.db->call(std::move(job));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  if (!*updated) co_return std::unexpected(ApiError::internal());
  broadcast_member_updated(state, **updated);
  co_return user_json(**updated);
}

boost::asio::awaitable<ws::OpResult> op_user_presence(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<PresenceReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  const std::string presence = std::move(req->presence);
  if (std::find(kPresences.begin(), kPresences.end(), presence) == kPresences.end()) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Unbekannter Status"));
  }
  AppState& state = *ctx.state;
  // "idle" is a passing state of the live connections only; it never becomes the choice a
  // member finds again at the next sign-in.
  if (presence != "idle") {
    auto job = [user = ctx.user_id, presence](db::Connection& conn) {
      return store::set_presence(conn, user, presence);
    };
    auto stored = co_await state.db->call(std::move(job));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  (void)state.hub.set_presence(ctx.user_id, presence);
  broadcast_presence(state, ctx.user_id);
  nlohmann::json self = nlohmann::json::object();
  self["presence"] = presence;
  state.hub.send_to_user_except(ctx.user_id, ctx.conn_id, ws::encode_event("self.presence", self));
  co_return nlohmann::json::object();
}

}  // namespace korvo::social
