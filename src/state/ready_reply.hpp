#pragma once
// The start state a connection receives in reply to its "auth".
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "model/frames.hpp"
#include "store/ready.hpp"
#include "store/snapshot.hpp"
#include "store/user.hpp"

namespace korvo {

struct AppState;

// The start state: protocol, me (the user record plus the stored presence and the
// read-receipt flag), server, guild, members, dms, read_states, mention_counts,
// relationships, voice and ice. Built from one snapshot.
nlohmann::json ready_payload(AppState& state, const PermissionSnapshot& snap, const User& me,
                             const ReadyState& ready);

// encode_reply(id, ready_payload(...)), byte for byte, with the member list spliced in from
// the text shared by every connection (state.members) instead of built per reply.
ws::SharedText encode_ready_reply(std::optional<std::uint64_t> id, AppState& state,
                                  const std::shared_ptr<const PermissionSnapshot>& snap, const User& me,
                                  const ReadyState& ready);

}  // namespace korvo
