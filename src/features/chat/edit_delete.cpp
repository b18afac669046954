#include "features/chat/edit_delete.hpp"

// GCC 12 sees Asio's recycling coroutine-frame allocator (aligned_alloc underneath) released
// by the frame's own operator delete and warns about a mismatch; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "features/chat/gates.hpp"
#include "features/chat/mentions.hpp"
#include "features/chat/message_json.hpp"
#include "features/chat/send.hpp"
#include "hub/hub.hpp"
#include "model/text.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"
#include "state/files.hpp"
#include "state/permissions.hpp"
#include "store/messages.hpp"

namespace korvo::chat {

namespace {

struct FileRemoval {
  std::filesystem::path data_dir;
  std::vector<std::string> ids;
};

// A plain coroutine holding its work by shared pointer, so nothing it needs lives in a
// temporary of the awaiting expression.
boost::asio::awaitable<void> remove_files_task(std::shared_ptr<const FileRemoval> removal) {
  files::delete_attachment_files(removal->data_dir, removal->ids);
  co_return;
}

}  // namespace

const korvo::json::Record& EditReq::record() {
  static const korvo::json::Record r = korvo::json::describe<EditReq>("EditReq")
                                   .field("message_id", &EditReq::message_id)
                                   .field("content", &EditReq::content);
  return r;
}

const korvo::json::Record& IdReq::record() {
  static const korvo::json::Record r = korvo::json::describe<IdReq>("IdReq").field("message_id", &IdReq::message_id);
  return r;
}

boost::asio::awaitable<ws::OpResult> op_message_edit(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<EditReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (auto ok = ctx.take_message_token(); !ok) co_return std::unexpected(std::move(ok.error()));

  AppState& state = *ctx.state;
  const std::int64_t me = ctx.user_id;
  auto loaded = co_await load_existing_message(state, req->message_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const Message& original = *loaded;
  const std::int64_t channel = original.channel_id;

  if (auto ok = require_channel_perm(state, me, channel, perm::VIEW_CHANNEL); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  if (original.author_id != me) {
    co_return std::unexpected(
        ApiError(ErrorKind::PermissionDenied, "Nur eigene Nachrichten können bearbeitet werden"));
  }
  // Rewriting a message is writing in the channel: whoever may no longer send there (a
  // timeout, a read-only channel) may not change old messages or add mentions through them.
  if (auto ok = require_channel_perm(state, me, channel, perm::SEND_MESSAGES); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  auto text = validate_text(req->content, kMaxMessageChars, true, "Nachricht");
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (text->empty() && original.attachments.empty()) {
    co_return std::unexpected(ApiError(ErrorKind::Validation, "Nachricht ist leer"));
  }

  auto mentions = co_await resolve_mentions(state, *text, channel);
  if (!mentions) co_return std::unexpected(std::move(mentions.error()));

  // A message deleted since the load answers NOT_FOUND from the job itself.
  auto edit = [id = original.id, content = std::move(*text), mentions = std::move(*mentions)](db::Connection& conn) {
    return store::edit_message(conn, id, content, mentions);
  };
  auto edited = co_await state.db->call(std::move(edit));
  if (!edited) co_return std::unexpected(std::move(edited.error()));

  broadcast_to_channel(state, channel, encode_message_updated(*edited));
  co_return message_to_json(*edited);
}

boost::asio::awaitable<ws::OpResult> op_message_delete(ws::OpContext& ctx, korvo::json::RawJson d) {
  auto req = korvo::json::read_request<IdReq>(d);
  if (!req) co_return std::unexpected(std::move(req.error()));

  AppState& state = *ctx.state;
  const std::int64_t me = ctx.user_id;
  auto loaded = co_await load_existing_message(state, req->message_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const std::int64_t id = loaded->id;
  const std::int64_t channel = loaded->channel_id;
  const std::int64_t author = loaded->author_id;

  if (auto ok = require_channel_perm(state, me, channel, perm::VIEW_CHANNEL); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  const bool own = author == me;
  if (!own) {
    if (auto ok = require_channel_perm(state, me, channel, perm::MANAGE_MESSAGES); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
  }

  auto remove = [id](db::Connection& conn) { return store::delete_message(conn, id); };
  auto removed = co_await state.db->call(std::move(remove));
  if (!removed) co_return std::unexpected(std::move(removed.error()));

  if (!removed->empty()) {
    // Unlinking is blocking file-system work: it runs on the blocking pool, and the event
    // and reply wait for it, so a client never fetches a file of a message it saw deleted.
    auto removal = std::make_shared<const FileRemoval>(FileRemoval{state.data_dir, std::move(*removed)});
    co_await boost::asio::co_spawn(state.blocking, remove_files_task(removal), boost::asio::use_awaitable);
  }

  nlohmann::json payload = nlohmann::json::object();
  payload["channel_id"] = channel;
  payload["id"] = id;
  broadcast_to_channel(state, channel, ws::encode_event("message.deleted", payload));

  if (!own) {
    ctx.audit("message.delete", "message:" + std::to_string(id),
              "author:" + std::to_string(author) + " channel:" + std::to_string(channel));
  }
  co_return nlohmann::json::object();
}

}  // namespace korvo::chat
