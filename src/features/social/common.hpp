#pragma once
// What the social operations share: the one-field request naming another user, and the
// lookup that turns that id into an active account other than the caller.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error/api_error.hpp"
#include "base/record/record_reader.hpp"
#include "model/user.hpp"
#include "store/relationships.hpp"

namespace korvo::ws {
struct OpContext;
}

namespace korvo::social {

// {"user_id": n} or [n].
struct UserReq {
  std::int64_t user_id = 0;
  static const korvo::json::Record& record();
};

// The user id of the payload, or BAD_REQUEST "Ungültige Anfrage: {}".
std::expected<std::int64_t, ApiError> parse_user_req(const korvo::json::RawJson& d);

// The target of a social operation: VALIDATION "Das bist du selbst" for the caller's own id
// (no lookup then); NOT_FOUND "Benutzer nicht gefunden" for an unknown id and for an
// account that is not active, alike.
boost::asio::awaitable<std::expected<User, ApiError>> resolve_other_user(ws::OpContext& ctx, std::int64_t user_id);

// VALIDATION "Das bist du selbst".
ApiError that_is_you();

// The kind as sent: its word, or null for no row.
nlohmann::json kind_json(std::optional<RelationshipKind> kind);

}  // namespace korvo::social
