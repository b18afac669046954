#include "net/ws/dispatch.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json/json_write.hpp"
#include "base/time.hpp"
#include "state/audit.hpp"

namespace korvo::ws {

std::expected<void, ApiError> OpContext::take_message_token() {
  if (msg_bucket.try_take()) return {};
  return std::unexpected(ApiError::rate_limited());
}

void OpContext::audit(std::string_view action, std::string target, std::string detail) {
  record_audit(executor, state, user_name, user_id, action, std::move(target), std::move(detail));
}

Dispatcher& Dispatcher::add(std::string_view name, OpHandler handler) {
  if (name == "ping" || name == "auth") throw std::logic_error("reserved operation name: " + std::string(name));
  if (handler == nullptr) throw std::logic_error("operation without handler: " + std::string(name));
  if (!ops_.emplace(std::string(name), handler).second) {
    throw std::logic_error("operation registered twice: " + std::string(name));
  }
  return *this;
}

OpHandler Dispatcher::find(std::string_view name) const {
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : it->second;
}

boost::asio::awaitable<OpResult> dispatch_op(const Dispatcher& dispatcher, OpContext& ctx, std::string_view op,
                                             json::RawJson d) {
  if (op == "ping") {
    nlohmann::json t = nlohmann::json::object();
    t["t"] = now_ms();
    co_return t;
  }
  if (OpHandler handler = dispatcher.find(op)) co_return co_await handler(ctx, std::move(d));
  co_return std::unexpected(ApiError(ErrorKind::BadRequest, "Unbekannte Operation: " + std::string(op)));
}

SharedText ping_reply(std::optional<std::uint64_t> id, std::int64_t t) {
  std::string out;
  out.reserve(64);  // the longest: a 13-digit time and a 20-digit id
  out += kReplyHead;
  out += "{\"t\":";
  json::write_int(out, t);
  out += '}';
  write_reply_tail(out, id);
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace korvo::ws
