#pragma once
// The operation dispatcher and the context every operation receives.
//
// Each operation family keeps its own table: a function such as
//
//   void register_chat_ops(Dispatcher& d) {
//     d.add("message.send", &op_message_send);
//     ...
//   }
//
// and one line of the program's operation table (app/operations.cpp) calls it; the program
// hands the finished table to the gateway (make_gateway_endpoint). A name without an entry
// answers BAD_REQUEST "Unbekannte Operation: {op}".
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/error/api_error.hpp"
#include "base/token_bucket.hpp"
#include "hub/hub.hpp"
#include "model/frames.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::ws {

// What the session hands an operation for the length of one call. The session owns it;
// handlers change only the message bucket (take_message_token), the session alone the
// operation bucket and the strikes.
struct OpContext {
  std::string user_name;  // logged as `user`, and as `actor` by audit()
  hub::TokenHash token_hash;
  TokenBucket ops_bucket;
  TokenBucket msg_bucket;
  std::shared_ptr<AppState> state;
  std::int64_t user_id = 0;
  std::uint64_t conn_id = 0;
  std::uint32_t strikes = 0;
  boost::asio::ip::address ip;
  // Where the connection's work runs; audit writes are started here.
  boost::asio::any_io_executor executor;
  // Set by an operation that must act only once its reply is on its way (closing the
  // connection, say): the session runs it right after queuing the reply, then clears it.
  std::function<void()> after_reply;

  // A token of the message bucket, or RATE_LIMITED "Zu viele Anfragen, bitte kurz warten".
  // Strikes are not touched.
  std::expected<void, ApiError> take_message_token();

  // Logs INFO "audit" (actor, action, target) at once and leaves the row to a detached task,
  // so the operation neither waits for the write nor fails with it. `action` is one of the
  // program's fixed action names.
  void audit(std::string_view action, std::string target, std::string detail);
};

// One operation: takes the context and the payload (moved in; "null" when the request had
// none) and answers the reply's value or its error.
using OpHandler = boost::asio::awaitable<OpResult> (*)(OpContext& ctx, json::RawJson d);

class Dispatcher {
 public:
  // Adds an operation. A name given twice, "ping" and "auth" are programming errors
  // (std::logic_error): the first is answered by the dispatcher itself, the second only as a
  // connection's first frame.
  Dispatcher& add(std::string_view name, OpHandler handler);
  // The handler of exactly that name (same bytes, case-sensitive), or null.
  OpHandler find(std::string_view name) const;
  std::size_t size() const { return ops_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, OpHandler, Hash, std::equal_to<>> ops_;
};

// "ping" answers {"t": now_ms} without looking at the payload; a registered name runs its
// handler and answers its result unchanged; anything else answers BAD_REQUEST
// "Unbekannte Operation: {op}" with op exactly as sent.
boost::asio::awaitable<OpResult> dispatch_op(const Dispatcher& dispatcher, OpContext& ctx, std::string_view op,
                                             json::RawJson d);

// The reply to "ping" as dispatch_op answers it, written straight into its frame: the bytes of
// encode_reply(id, {"t": t}), without a value or a coroutine in between. The session answers
// every ping with it, since a ping is most of what an idle client sends.
SharedText ping_reply(std::optional<std::uint64_t> id, std::int64_t t);

}  // namespace korvo::ws
