#pragma once
// Invites: "invite.create", "invite.list", "invite.delete", each reply with the link record
// a client needs to pass the code on.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::admin {

struct InviteCreate {
  std::optional<std::int64_t> max_uses;       // none, 0 or below: unlimited
  std::optional<std::int64_t> expires_hours;  // none: 168; 0: never expires
  std::optional<std::int64_t> role_id;
  static const korvo::json::Record& record();
};

struct InviteDelete {
  std::string code;
  static const korvo::json::Record& record();
};

// {fingerprint, host, port, tls} from the configuration and the served certificate.
nlohmann::json invite_link_json(const AppState& state);

boost::asio::awaitable<ws::OpResult> op_invite_create(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_invite_list(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_invite_delete(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::admin
