#include "features/social/common.hpp"

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "net/ws/dispatch.hpp"
#include "state/app_state.hpp"
#include "store/users.hpp"

namespace korvo::social {

const korvo::json::Record& UserReq::record() {
  static const korvo::json::Record r = korvo::json::describe<UserReq>("UserReq").field("user_id", &UserReq::user_id);
  return r;
}

std::expected<std::int64_t, ApiError> parse_user_req(const korvo::json::RawJson& d) {
  auto req = korvo::json::read_request<UserReq>(d);
  if (!req) return std::unexpected(std::move(req.error()));
  return req->user_id;
}

ApiError that_is_you() { return ApiError(ErrorKind::Validation, "Das bist du selbst"); }

boost::asio::awaitable<std::expected<User, ApiError>> resolve_other_user(ws::OpContext& ctx, std::int64_t user_id) {
  if (user_id == ctx.user_id) co_return std::unexpected(that_is_you());
  auto loaded = co_await store::load_user(*ctx.state->db, user_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // Pending, banned and erased accounts look exactly like ids that were never taken.
  if (!*loaded || (*loaded)->status != "active") co_return std::unexpected(ApiError::not_found("Benutzer"));
  co_return std::move(**loaded);
}

nlohmann::json kind_json(std::optional<RelationshipKind> kind) {
  if (!kind) return nullptr;
  return std::string(relationship_kind_text(*kind));
}

}  // namespace korvo::social
