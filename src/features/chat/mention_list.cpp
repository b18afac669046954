#include "features/chat/mention_list.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "db/db.hpp"
#include "features/chat/message_json.hpp"
#include "model/permissions.hpp"
#include "state/app_state.hpp"
#include "store/messages.hpp"

namespace korvo::chat {

const korvo::json::Record& MentionListReq::record() {
  static const korvo::json::Record r = korvo::json::describe<MentionListReq>("MentionListReq").field("limit", &MentionListReq::limit);
  return r;
}

std::uint32_t mention_list_count(std::optional<std::uint64_t> limit) {
  if (!limit) return kMentionListDefault;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*limit, 1, kMentionListMax));
}

boost::asio::awaitable<ws::OpResult> op_mention_list(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<MentionListReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  const std::uint32_t count = mention_list_count(req->limit);

  // Visibility is decided now, not when the mention was written: a member who lost access
  // to a channel no longer sees its mentions.
  std::vector<std::int64_t> channels;
  {
    const auto snap = ctx.state->snapshot();
    const std::int64_t now = now_ms();
    for (const auto& [id, entry] : snap->channels) {
      if ((channel_permissions(*snap, ctx.user_id, id, now) & perm::VIEW_CHANNEL) != 0) channels.push_back(id);
    }
  }
  std::sort(channels.begin(), channels.end());

  auto job = [user = ctx.user_id, channels = std::move(channels), count](db::Connection& conn) {
    return store::list_mentions(conn, user, channels, count);
  };
  auto found = co_await ctx.state->db->call(std::move(job));
  if (!found) co_return std::unexpected(std::move(found.error()));

  nlohmann::json messages = nlohmann::json::array();
  for (const Message& m : *found) messages.push_back(message_to_json(m));
  nlohmann::json out = nlohmann::json::object();
  out["messages"] = std::move(messages);
  co_return out;
}

}  // namespace korvo::chat
