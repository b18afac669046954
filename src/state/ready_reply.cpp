#include "state/ready_reply.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/json_write.hpp"
#include "state/app_state.hpp"
#include "state/ice.hpp"
#include "state/records.hpp"
#include "state/voice.hpp"

namespace korvo {

namespace {

// Every member of the start state but "members".
nlohmann::json ready_payload_without_members(AppState& state, const PermissionSnapshot& snap, const User& me,
                                   const ReadyState& ready) {
  nlohmann::json d = nlohmann::json::object();
  d["protocol"] = kProtocolVersion;

  nlohmann::json me_json = user_json(me);
  // The user's own choice as stored, not the presence that others are shown.
  me_json["presence"] = me.presence_pref;
  me_json["read_receipts"] = ready.read_receipts;
  d["me"] = std::move(me_json);

  d["server"] = server_info_json(state);
  d["guild"] = guild_json(snap, me.id, ready.roles, ready.categories, ready.channels);

  nlohmann::json dms = nlohmann::json::array();
  for (const DmEntry& e : ready.dms) {
    nlohmann::json dm = nlohmann::json::object();
    dm["channel_id"] = e.channel_id;
    dm["user_id"] = e.user_id;
    dm["last_message_id"] = e.last_message_id ? nlohmann::json(*e.last_message_id) : nlohmann::json(nullptr);
    dm["archived"] = e.archived;
    dm["pinned"] = e.pinned;
    dm["cleared_before"] = e.cleared_before;
    dm["peer_read"] = e.peer_read ? nlohmann::json(*e.peer_read) : nlohmann::json(nullptr);
    dms.push_back(std::move(dm));
  }
  d["dms"] = std::move(dms);

  nlohmann::json read_states = nlohmann::json::object();
  for (const auto& [channel, last_read] : ready.read_states) read_states[std::to_string(channel)] = last_read;
  d["read_states"] = std::move(read_states);

  nlohmann::json mention_counts = nlohmann::json::object();
  for (const auto& [channel, count] : ready.mention_counts) mention_counts[std::to_string(channel)] = count;
  d["mention_counts"] = std::move(mention_counts);

  nlohmann::json relationships = nlohmann::json::array();
  for (const Relationship& r : ready.relationships) {
    nlohmann::json rel = nlohmann::json::object();
    rel["user_id"] = r.target_id;
    rel["kind"] = r.kind;
    relationships.push_back(std::move(rel));
  }
  d["relationships"] = std::move(relationships);

  // The seats are read under the registry's lock, taken after the snapshot the caller holds.
  nlohmann::json voice = nlohmann::json::array();
  for (const voice::VoiceState& seat : voice::visible_voice_seats(state, snap, me.id)) voice.push_back(seat);
  d["voice"] = std::move(voice);
  d["ice"] = ice::ice_info_json(state);
  return d;
}

constexpr std::string_view kMembersKey = "members";

}  // namespace

nlohmann::json ready_payload(AppState& state, const PermissionSnapshot& snap, const User& me, const ReadyState& ready) {
  nlohmann::json d = ready_payload_without_members(state, snap, me, ready);
  nlohmann::json members = nlohmann::json::array();
  if (ready.users) {
    for (const User& u : *ready.users) members.push_back(member_json(state, snap, u));
  }
  d[std::string(kMembersKey)] = std::move(members);
  return d;
}

ws::SharedText encode_ready_reply(std::optional<std::uint64_t> id, AppState& state,
                                  const std::shared_ptr<const PermissionSnapshot>& snap, const User& me,
                                  const ReadyState& ready) {
  static const MemberList::Users kNoUsers = std::make_shared<const std::vector<User>>();
  const nlohmann::json d = ready_payload_without_members(state, *snap, me, ready);

  // The object is written key by key as json::write would write it, "members" in its place
  // in byte order; around it encode_reply's frame: {"d":…,"ok":true,"re":…}. The keys before
  // and after "members" are written first, so that the reply is allocated once at its exact
  // size: with the whole member list in it, a reply that grew on the way would hold up to
  // twice its bytes while it waits to be written.
  std::string before;
  std::string after;
  for (const auto& [key, value] : d.get_ref<const nlohmann::json::object_t&>()) {
    std::string& part = std::string_view(key) < kMembersKey ? before : after;
    if (!part.empty()) part += ',';
    json::write_string(part, key);
    part += ':';
    json::write(part, value);
  }
  const MemberList::Shown members = state.members.show(state.hub, snap, ready.users ? ready.users : kNoUsers);
  std::string tail = "},\"ok\":true,\"re\":";
  if (id) {
    json::write_uint(tail, *id);
  } else {
    tail += "null";
  }
  tail += '}';
  std::string out;
  const std::size_t commas = (before.empty() ? 0 : 1) + (after.empty() ? 0 : 1);
  out.reserve(6 + before.size() + kMembersKey.size() + 3 + members.size() + after.size() + commas + tail.size());
  out += "{\"d\":{";
  out += before;
  if (!before.empty()) out += ',';
  json::write_string(out, kMembersKey);
  out += ':';
  members.append_to(out);
  if (!after.empty()) out += ',';
  out += after;
  out += tail;
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace korvo
