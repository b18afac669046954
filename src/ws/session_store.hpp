#pragma once
// The two things the gateway's sign-in needs from the session store: the token's hash and
// the lookup that accepts a token and keeps its session alive.
//
// STAND-IN: the sessions store and the token hash of the HTTP API are being written at the
// same time as this file. Once they land, session_token_hash becomes auth::token_hash and
// authenticate_session_job becomes store::touch_session; both compute the same thing.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "db/sqlite.hpp"
#include "error/api_error.hpp"
#include "hub/hub.hpp"
#include "store/user.hpp"

namespace korvo::ws {

// SHA-256 of the token's bytes; sessions are stored and found by this hash only.
hub::TokenHash session_token_hash(std::string_view token);

// The user of the session with that hash, when it was last seen after now - window_ms and
// its account is active; the session's last_seen becomes now. None otherwise (nothing is
// written then).
std::expected<std::optional<User>, ApiError> authenticate_session_job(db::Connection& conn, const hub::TokenHash& hash,
                                                                      std::int64_t window_ms, std::int64_t now);

}  // namespace korvo::ws
