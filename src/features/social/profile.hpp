#pragma once
// A member's own profile texts and chosen presence.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"

namespace korvo::ws {
struct OpContext;
}

namespace korvo::social {

// Every field may be left out (or null): the stored value stays.
struct ProfileReq {
  std::optional<std::string> display_name;
  std::optional<std::string> status_text;
  std::optional<std::string> bio;
  std::optional<std::string> banner;
  static const korvo::json::Record& record();
};

struct PresenceReq {
  std::string presence;
  static const korvo::json::Record& record();
};

// The banner form: empty, or one or two colours "#rrggbb" joined by one comma (hex digits
// in either case). The text is taken exactly as sent, nothing trimmed.
bool validate_banner(std::string_view banner);

// "user.update": validates and merges the given fields, stores all four, sends
// "member.updated" to everyone and answers the own user record.
boost::asio::awaitable<ws::OpResult> op_user_update(ws::OpContext& ctx, korvo::json::RawJson d);

// "user.presence": "online", "idle", "dnd" or "invisible". All but "idle" are stored as the
// preference; the live presence changes while the member is online; everyone gets
// "presence.update", the member's other connections "self.presence".
boost::asio::awaitable<ws::OpResult> op_user_presence(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::social
