#pragma once
// Peer signalling between two members and the directory of end-to-end public keys.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"

namespace korvo::ws {
struct OpContext;
}

namespace korvo::social {

struct P2pReq {
  std::int64_t to = 0;
  nlohmann::json data;  // any value, null included
  static const korvo::json::Record& record();
};

struct E2ePublishReq {
  std::string kid;
  std::string key;
  static const korvo::json::Record& record();
};

struct E2eKeysReq {
  std::vector<std::int64_t> user_ids;
  static const korvo::json::Record& record();
};

// The largest signal payload, as compact JSON text.
inline constexpr std::size_t kMaxSignalBytes = 65536;
inline constexpr std::size_t kMaxKeyLookup = 50;

// A key id: exactly 16 of 0-9 a-f.
bool valid_kid(std::string_view kid);
// A public key text: 80 to 200 of A-Z a-z 0-9 + / = _ -.
bool valid_public_key(std::string_view key);

// "p2p.signal": hands `data` to every live connection of another active, online member
// as "p2p.signal" {data, from}; refused between blocked members.
boost::asio::awaitable<ws::OpResult> op_p2p_signal(ws::OpContext& ctx, korvo::json::RawJson d);

// "e2e.publish": stores the caller's key under its id (a known id keeps its first key),
// keeps the newest 20 and answers {added}: whether this key is now stored. Only then is
// "e2e.key" {kid, user_id} sent to everyone.
boost::asio::awaitable<ws::OpResult> op_e2e_publish(ws::OpContext& ctx, korvo::json::RawJson d);

// "e2e.keys": {keys: [...]} of 1 to 50 user ids, grouped in request order, newest first.
boost::asio::awaitable<ws::OpResult> op_e2e_keys(ws::OpContext& ctx, korvo::json::RawJson d);

}  // namespace korvo::social
