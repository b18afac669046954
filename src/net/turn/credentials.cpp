#include "net/turn/credentials.hpp"

#include <openssl/evp.h>

#include <chrono>

#include "net/turn/stun_codec.hpp"

namespace korvo::turn {

std::string turn_credential(std::string_view secret, std::string_view username) {
  auto mac = hmac_sha1(Bytes(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()),
                       {Bytes(reinterpret_cast<const std::uint8_t*>(username.data()), username.size())});
  unsigned char out[32] = {};
  int n = EVP_EncodeBlock(out, mac.data(), static_cast<int>(mac.size()));
  return std::string(reinterpret_cast<const char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
}

TurnCredentials make_turn_credentials(std::string_view secret, std::int64_t now_unix) {
  TurnCredentials c;
  c.username = std::to_string(now_unix + kTurnCredentialTtl);
  c.credential = turn_credential(secret, c.username);
  return c;
}

std::optional<std::int64_t> parse_turn_username(std::string_view u) {
  if (u.empty() || u.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : u) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::int64_t> unix_now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (s.count() < 0) return std::nullopt;
  return s.count();
}

nlohmann::json ice_info_json(const config::MediaConfig& media, const IceContext& ctx) {
  nlohmann::json turn = nullptr;
  if (media.turn_enabled && ctx.turn_announced && ctx.now_unix) {
    auto cred = make_turn_credentials(ctx.secret, *ctx.now_unix);
    turn = nlohmann::json::object();
    turn["port"] = media.udp_port;
    turn["tcp"] = true;
    turn["public"] = ctx.public_addr ? nlohmann::json(*ctx.public_addr) : nlohmann::json(nullptr);
    turn["username"] = cred.username;
    turn["credential"] = cred.credential;
  }
  nlohmann::json servers = nlohmann::json::array();
  for (const auto& s : media.ice_servers) {
    nlohmann::json e = nlohmann::json::object();
    e["urls"] = s.urls;
    if (s.username) e["username"] = *s.username;
    if (s.credential) e["credential"] = *s.credential;
    servers.push_back(std::move(e));
  }
  nlohmann::json out = nlohmann::json::object();
  out["servers"] = std::move(servers);
  out["stun_port"] = (media.stun_enabled || media.turn_enabled) ? nlohmann::json(media.udp_port) : nlohmann::json(nullptr);
  out["turn"] = std::move(turn);
  return out;
}

}  // namespace korvo::turn
