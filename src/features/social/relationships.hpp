#pragma once
// Direct-message channels and the friend/block graph between members.
#include <boost/asio/awaitable.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"

namespace korvo::ws {
struct OpContext;
}

namespace korvo::social {

// "dm.open": finds or creates the direct-message channel with another active member, or the
// caller's own one for the caller's id; a new channel is announced with "dm.created" to both
// members. A block in either direction refuses.
boost::asio::awaitable<ws::OpResult> op_dm_open(ws::OpContext& ctx, korvo::json::RawJson d);

// "relationship.request": asks for friendship, or accepts the target's request; {kind}.
boost::asio::awaitable<ws::OpResult> op_relationship_request(ws::OpContext& ctx, korvo::json::RawJson d);
// "relationship.remove": withdraws or declines a request, or ends a friendship.
boost::asio::awaitable<ws::OpResult> op_relationship_remove(ws::OpContext& ctx, korvo::json::RawJson d);
// "relationship.block": blocks any existing account but one's own.
boost::asio::awaitable<ws::OpResult> op_relationship_block(ws::OpContext& ctx, korvo::json::RawJson d);
// "relationship.unblock": lifts one's own block.
boost::asio::awaitable<ws::OpResult> op_relationship_unblock(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::social
