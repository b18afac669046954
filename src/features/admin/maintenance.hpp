#pragma once
// The owners' maintenance operations: "server.restart", "backup.create", "backup.list" and
// "backup.restore".
#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::admin {

struct RestoreReq {
  std::string name;
  static const korvo::json::Record& record();
};

boost::asio::awaitable<ws::OpResult> op_server_restart(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_backup_create(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_backup_list(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_backup_restore(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::admin
