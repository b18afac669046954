#include "features/chat/history.hpp"

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "base/unicode_text.hpp"
#include "features/chat/message_json.hpp"
#include "state/app_state.hpp"
#include "state/permissions.hpp"
#include "store/messages.hpp"

namespace korvo::chat {

namespace {

nlohmann::json message_list(const std::vector<Message>& messages) {
  auto out = nlohmann::json::array();
  for (const auto& m : messages) out.push_back(message_to_json(m));
  return out;
}

}  // namespace

const korvo::json::Record& HistoryReq::record() {
  static const korvo::json::Record r = korvo::json::describe<HistoryReq>("HistoryReq")
                                   .field("channel_id", &HistoryReq::channel_id)
                                   .field("before", &HistoryReq::before)
                                   .field("after", &HistoryReq::after)
                                   .field("limit", &HistoryReq::limit);
  return r;
}

const korvo::json::Record& SearchReq::record() {
  static const korvo::json::Record r = korvo::json::describe<SearchReq>("SearchReq")
                                   .field("query", &SearchReq::query)
                                   .field("channel_id", &SearchReq::channel_id);
  return r;
}

std::int64_t page_size(std::optional<std::uint64_t> limit) {
  if (!limit) return static_cast<std::int64_t>(kDefaultPageSize);
  if (*limit == 0) return 1;
  if (*limit > kMaxPageSize) return static_cast<std::int64_t>(kMaxPageSize);
  return static_cast<std::int64_t>(*limit);
}

std::vector<std::int64_t> viewable_channel_ids(const PermissionSnapshot& snap, std::int64_t user_id) {
  std::vector<std::int64_t> ids;
  const auto now = now_ms();
  for (const auto& [id, entry] : snap.channels) {
    if (channel_permissions(snap, user_id, id, now) & perm::VIEW_CHANNEL) ids.push_back(id);
  }
  return ids;
}

boost::asio::awaitable<ws::OpResult> op_message_history(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<HistoryReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;
  if (auto ok = require_channel_perm(state, ctx.user_id, req->channel_id, perm::VIEW_CHANNEL); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto job = [channel = req->channel_id, before = req->before, after = req->after, n = page_size(req->limit),
              me = ctx.user_id](db::Connection& conn) {
    return store::message_history(conn, channel, before, after, n, me);
  };
  auto page = co_await state.db->call(std::move(job));
  if (!page) co_return std::unexpected(std::move(page.error()));

  nlohmann::json out = nlohmann::json::object();
  out["has_more"] = page->has_more;
  out["messages"] = message_list(page->messages);
  co_return out;
}

boost::asio::awaitable<ws::OpResult> op_message_search(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<SearchReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  // Counted on the text as received, before the channel is looked at.
  if (count_chars(req->query) > kMaxQueryChars) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Suchbegriff ist zu lang"));
  }
  AppState& state = *ctx.state;
  std::vector<std::int64_t> channels;
  if (req->channel_id) {
    if (auto ok = require_channel_perm(state, ctx.user_id, *req->channel_id, perm::VIEW_CHANNEL); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
    channels.push_back(*req->channel_id);
  } else {
    channels = viewable_channel_ids(*state.snapshot(), ctx.user_id);
  }
  auto job = [query = std::move(req->query), channels = std::move(channels), me = ctx.user_id](db::Connection& conn) {
    return store::search_messages(conn, query, channels, me);
  };
  auto hits = co_await state.db->call(std::move(job));
  if (!hits) co_return std::unexpected(std::move(hits.error()));

  nlohmann::json out = nlohmann::json::object();
  out["messages"] = message_list(*hits);
  co_return out;
}

}  // namespace korvo::chat
