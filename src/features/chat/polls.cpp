#include "features/chat/polls.hpp"

// g++ 12 takes the frame release of some of these coroutines for a mismatched new/delete:
// asio allocates and frees coroutine frames through one matched pair of its own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "db/db.hpp"
#include "features/chat/gates.hpp"
#include "features/chat/message_json.hpp"
#include "hub/hub.hpp"
#include "model/slowmode.hpp"
#include "model/text.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/permissions.hpp"
#include "store/chat_extras.hpp"
#include "store/messages.hpp"

namespace korvo::chat {

namespace {

ApiError poll_not_found() { return ApiError::not_found("Umfrage"); }
ApiError invalid_choice() { return ApiError(ErrorKind::Validation, "Ungültige Auswahl"); }

// "message.created" for a message that no client request named, so no nonce.
void announce_created(AppState& state, const Message& message) {
  nlohmann::json payload = nlohmann::json::object();
  payload["message"] = message_to_json(message);
  payload["nonce"] = nullptr;
  broadcast_to_channel(state, message.channel_id, ws::encode_event("message.created", payload));
}

// The message with its poll, if the caller may see it: the shared first steps of vote and end.
boost::asio::awaitable<std::expected<Message, ApiError>> load_visible_poll(AppState& state, std::int64_t user_id,
                                                                         std::int64_t message_id) {
  auto loaded = co_await load_existing_message(state, message_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (auto ok = require_channel_perm(state, user_id, loaded->channel_id, perm::VIEW_CHANNEL); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (!loaded->poll) co_return std::unexpected(poll_not_found());
  co_return std::move(*loaded);
}

}  // namespace

const korvo::json::Record& PollCreate::record() {
  static const korvo::json::Record r = korvo::json::describe<PollCreate>("PollCreate")
                                   .field("channel_id", &PollCreate::channel_id)
                                   .field("question", &PollCreate::question)
                                   .field("options", &PollCreate::options)
                                   .field("multi", &PollCreate::multi, korvo::json::defaulted)
                                   .field("hours", &PollCreate::hours, korvo::json::defaulted);
  return r;
}

const korvo::json::Record& PollVote::record() {
  static const korvo::json::Record r = korvo::json::describe<PollVote>("PollVote")
                                   .field("message_id", &PollVote::message_id)
                                   .field("options", &PollVote::options);
  return r;
}

const korvo::json::Record& IdOnly::record() {
  static const korvo::json::Record r = korvo::json::describe<IdOnly>("IdOnly").field("message_id", &IdOnly::message_id);
  return r;
}

std::expected<PollDraft, ApiError> prepare_poll(const PollCreate& req, std::int64_t now) {
  PollDraft draft;
  auto question = validate_text(req.question, kMaxQuestionChars, false, "Frage");
  if (!question) return std::unexpected(std::move(question.error()));
  if (question->empty()) return std::unexpected(ApiError(ErrorKind::Validation, "Frage darf nicht leer sein"));
  draft.question = std::move(*question);

  for (const std::string& raw : req.options) {
    auto option = validate_text(raw, kMaxOptionChars, false, "Antwort");
    if (!option) return std::unexpected(std::move(option.error()));
    // A blank answer field is dropped rather than refused; equal texts stay separate.
    if (!option->empty()) draft.options.push_back(std::move(*option));
  }
  if (draft.options.size() < kMinPollOptions || draft.options.size() > kMaxPollOptions) {
    return std::unexpected(ApiError(ErrorKind::Validation, "Eine Umfrage braucht 2 bis 10 Antworten"));
  }

  // Read as unsigned, so a negative running time is refused as too long.
  const auto hours = static_cast<std::uint64_t>(req.hours);
  if (hours > kMaxPollHours) return std::unexpected(ApiError(ErrorKind::Validation, "Laufzeit: höchstens 14 Tage"));
  if (hours != 0) draft.ends_at = now + static_cast<std::int64_t>(hours) * kHourMs;
  return draft;
}

bool poll_is_open(const Poll& poll, std::int64_t now) { return !poll.ends_at || now < *poll.ends_at; }

std::expected<std::vector<std::int64_t>, ApiError> normalise_choice(const Poll& poll,
                                                                    std::vector<std::uint64_t> chosen) {
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  for (std::uint64_t index : chosen) {
    if (index >= poll.options.size()) return std::unexpected(invalid_choice());
  }
  if (!poll.multi && chosen.size() > 1) return std::unexpected(invalid_choice());
  return std::vector<std::int64_t>(chosen.begin(), chosen.end());
}

boost::asio::awaitable<ws::OpResult> op_poll_create(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<PollCreate>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (auto token = ctx.take_message_token(); !token) co_return std::unexpected(std::move(token.error()));
  AppState& state = *ctx.state;
  const std::int64_t channel_id = req->channel_id;
  if (auto ok = require_channel_perm(state, ctx.user_id, channel_id, perm::SEND_MESSAGES); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // Recorded before the poll is examined: a refused poll still starts the wait.
  if (auto ok = check_slowmode(state, ctx.user_id, channel_id); !ok) co_return std::unexpected(std::move(ok.error()));

  auto draft = prepare_poll(*req, now_ms());
  if (!draft) co_return std::unexpected(std::move(draft.error()));

  // A poll reaches the other member of a direct message like a message does.
  auto open = co_await refuse_if_dm_blocked(state, channel_id, ctx.user_id);
  if (!open) co_return std::unexpected(std::move(open.error()));

  auto create = [channel_id, user = ctx.user_id, draft = std::move(*draft), multi = req->multi](db::Connection& conn) {
    return store::create_poll(conn, channel_id, user, draft.question, draft.options, multi, draft.ends_at);
  };
  auto created = co_await state.db->call(std::move(create));
  if (!created) co_return std::unexpected(std::move(created.error()));

  announce_created(state, *created);
  co_return message_to_json(*created);
}

boost::asio::awaitable<ws::OpResult> op_poll_vote(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<PollVote>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (auto token = ctx.take_message_token(); !token) co_return std::unexpected(std::move(token.error()));
  AppState& state = *ctx.state;

  auto message = co_await load_visible_poll(state, ctx.user_id, req->message_id);
  if (!message) co_return std::unexpected(std::move(message.error()));
  // Decided on the message as loaded: an end that lands after this point does not stop
  // the vote.
  if (!poll_is_open(*message->poll, now_ms())) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Die Umfrage ist beendet"));
  }
  auto choice = normalise_choice(*message->poll, std::move(req->options));
  if (!choice) co_return std::unexpected(std::move(choice.error()));

  // A vote shows the other member of a direct message who voted; a block refuses it.
  auto open = co_await refuse_if_dm_blocked(state, message->channel_id, ctx.user_id);
  if (!open) co_return std::unexpected(std::move(open.error()));

  auto vote = [message_id = message->id, user = ctx.user_id, choice = std::move(*choice)](db::Connection& conn) {
    return store::vote_poll(conn, message_id, user, choice);
  };
  auto updated = co_await state.db->call(std::move(vote));
  if (!updated) co_return std::unexpected(std::move(updated.error()));

  broadcast_to_channel(state, updated->channel_id, encode_message_updated(*updated));
  co_return message_to_json(*updated);
}

boost::asio::awaitable<ws::OpResult> op_poll_end(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<IdOnly>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  AppState& state = *ctx.state;

  auto message = co_await load_visible_poll(state, ctx.user_id, req->message_id);
  if (!message) co_return std::unexpected(std::move(message.error()));
  if (message->author_id != ctx.user_id) {
    if (auto ok = require_channel_perm(state, ctx.user_id, message->channel_id, perm::MANAGE_MESSAGES); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
  }

  auto close = [message_id = message->id](db::Connection& conn) { return store::close_poll(conn, message_id); };
  auto updated = co_await state.db->call(std::move(close));
  if (!updated) co_return std::unexpected(std::move(updated.error()));

  broadcast_to_channel(state, updated->channel_id, encode_message_updated(*updated));
  co_return message_to_json(*updated);
}

}  // namespace korvo::chat
