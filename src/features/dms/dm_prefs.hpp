#pragma once
// A member's own settings around direct messages: "dm.prefs" archives or pins a direct
// message in the member's list, "dm.clear" hides its history so far from the member alone,
// "user.read_receipts" switches read receipts. Each tells all of the member's connections,
// the requesting one included, and nobody else.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::dms {

struct PrefsReq {
  std::int64_t channel_id = 0;
  std::optional<bool> archived;  // null or left out: unchanged
  std::optional<bool> pinned;
  static const korvo::json::Record& record();
};

struct ChannelReq {
  std::int64_t channel_id = 0;
  static const korvo::json::Record& record();
};

struct ReceiptsReq {
  bool enabled = false;
  static const korvo::json::Record& record();
};

// The reply and event of "dm.prefs": channel_id, and each flag only when the request gave it.
nlohmann::json prefs_payload(const PrefsReq& req);

boost::asio::awaitable<ws::OpResult> op_dm_prefs(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_dm_clear(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_user_read_receipts(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::dms
