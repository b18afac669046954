#pragma once
// The voice operations: taking, leaving and changing a seat, moderating and moving seated
// members, and what seated members send each other (sounds, reactions, call signalling).
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/record/record_reader.hpp"
#include "model/frames.hpp"
#include "net/ws/dispatch.hpp"

namespace korvo::voice {

// NOT_FOUND for an operation that needs the caller (or its target) in a voice seat.
inline ApiError voice_not_found() { return ApiError::not_found("Sprachverbindung"); }

struct JoinReq {
  std::int64_t channel_id = 0;
  std::optional<bool> muted;     // absent or null: false
  std::optional<bool> deafened;  // absent or null: false
  static const korvo::json::Record& record();
};

// Every field absent or null keeps the current value.
struct UpdateReq {
  std::optional<bool> hand;
  std::optional<bool> muted;
  std::optional<bool> deafened;
  std::optional<bool> video;
  std::optional<bool> screen;
  static const korvo::json::Record& record();
};

struct ModerateReq {
  std::int64_t user_id = 0;
  std::optional<bool> mute;    // absent: the server mute stays
  std::optional<bool> deafen;  // absent: the server deafen stays
  static const korvo::json::Record& record();
};

struct MoveReq {
  std::int64_t user_id = 0;
  std::optional<std::int64_t> channel_id;  // absent: out of voice
  static const korvo::json::Record& record();
};

struct SoundReq {
  std::string sound;
  static const korvo::json::Record& record();
};

struct ReactReq {
  std::string emoji;
  static const korvo::json::Record& record();
};

struct SignalReq {
  std::int64_t to = 0;
  nlohmann::json data;  // any value, null included; forwarded as it was read
  static const korvo::json::Record& record();
};

// A sound name: 1 to 24 bytes of "a" to "z" and "_".
bool is_valid_sound_name(std::string_view name);

boost::asio::awaitable<ws::OpResult> op_voice_join(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_voice_leave(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_voice_update(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_voice_moderate(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_voice_move(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_voice_sound(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_voice_react(ws::OpContext& ctx, korvo::json::RawJson d);
boost::asio::awaitable<ws::OpResult> op_rtc_signal(ws::OpContext& ctx, korvo::json::RawJson d);

// Adds every voice operation to the table.
void register_voice_ops(ws::Dispatcher& d);

}  // namespace korvo::voice
