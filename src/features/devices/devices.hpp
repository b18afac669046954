#pragma once
// A member's devices: the sessions of the account, the one-time codes that link a new
// device, and ending another device's session.
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"

namespace korvo::ws {
struct OpContext;
class Dispatcher;
}

namespace korvo::devices {

struct RevokeReq {
  std::string id;
  static const korvo::json::Record& record();
};

// The public id of a device: its session's token hash in lower-case hex.
std::string token_hash_hex(std::span<const std::uint8_t> hash);

// "device.link_create": {code, expires_at}; the member's earlier code stops working.
boost::asio::awaitable<ws::OpResult> op_device_link_create(ws::OpContext& ctx, korvo::json::RawJson d);
// "device.list": {devices: [{id, device, created_at, last_seen, current}]}, newest use first.
boost::asio::awaitable<ws::OpResult> op_device_list(ws::OpContext& ctx, korvo::json::RawJson d);
// "device.revoke": ends another session of the member and closes its live connections with
// 4001 "session revoked"; the own session is ended by logging out instead.
boost::asio::awaitable<ws::OpResult> op_device_revoke(ws::OpContext& ctx, korvo::json::RawJson d);

// "device.link_create", "device.list", "device.revoke".
void register_device_ops(ws::Dispatcher& d);

}  // namespace korvo::devices
