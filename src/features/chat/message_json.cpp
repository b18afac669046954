#include "features/chat/message_json.hpp"

#include <memory>
#include <string>

#include "base/json/json_write.hpp"

namespace korvo::chat {

namespace {

nlohmann::json optional_int(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json int_array(const std::vector<std::int64_t>& ids) {
  auto out = nlohmann::json::array();
  for (auto id : ids) out.push_back(id);
  return out;
}

// The straight writer: every object in its declared member order.
void write_optional_int(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) {
    json::write_int(out, *v);
  } else {
    out += "null";
  }
}

void write_int_array(std::string& out, const std::vector<std::int64_t>& ids) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    json::write_int(out, ids[i]);
  }
  out += ']';
}

void write_message(std::string& out, const Message& m) {
  out += "{\"id\":";
  json::write_int(out, m.id);
  out += ",\"channel_id\":";
  json::write_int(out, m.channel_id);
  out += ",\"author_id\":";
  json::write_int(out, m.author_id);
  out += ",\"content\":";
  json::write_string(out, m.content);
  out += ",\"reply_to\":";
  write_optional_int(out, m.reply_to);
  out += ",\"reply_preview\":";
  if (m.reply_preview) {
    out += "{\"id\":";
    json::write_int(out, m.reply_preview->id);
    out += ",\"author_id\":";
    json::write_int(out, m.reply_preview->author_id);
    out += ",\"content\":";
    json::write_string(out, m.reply_preview->content);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"created_at\":";
  json::write_int(out, m.created_at);
  out += ",\"edited_at\":";
  write_optional_int(out, m.edited_at);
  out += ",\"mentions\":";
  write_int_array(out, m.mentions);
  out += ",\"attachments\":[";
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const auto& a = m.attachments[i];
    if (i != 0) out += ',';
    out += "{\"id\":";
    json::write_string(out, a.id);
    out += ",\"filename\":";
    json::write_string(out, a.filename);
    out += ",\"size\":";
    json::write_int(out, a.size);
    out += ",\"mime\":";
    json::write_string(out, a.mime);
    out += '}';
  }
  out += "],\"reactions\":[";
  for (std::size_t i = 0; i < m.reactions.size(); ++i) {
    const auto& g = m.reactions[i];
    if (i != 0) out += ',';
    out += "{\"emoji\":";
    json::write_string(out, g.emoji);
    out += ",\"users\":";
    write_int_array(out, g.users);
    out += '}';
  }
  out += "],\"pinned_at\":";
  write_optional_int(out, m.pinned_at);
  out += ",\"forwarded_from\":";
  write_optional_int(out, m.forwarded_from);
  if (m.poll) {
    const auto& p = *m.poll;
    out += ",\"poll\":{\"question\":";
    json::write_string(out, p.question);
    out += ",\"options\":[";
    for (std::size_t i = 0; i < p.options.size(); ++i) {
      if (i != 0) out += ',';
      out += "{\"text\":";
      json::write_string(out, p.options[i].text);
      out += ",\"voters\":";
      write_int_array(out, p.options[i].voters);
      out += '}';
    }
    out += "],\"multi\":";
    out += p.multi ? "true" : "false";
    out += ",\"ends_at\":";
    write_optional_int(out, p.ends_at);
    out += '}';
  }
  out += '}';
}

}  // namespace

nlohmann::json message_to_json(const Message& m) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = m.id;
  j["channel_id"] = m.channel_id;
  j["author_id"] = m.author_id;
  j["content"] = m.content;
  j["reply_to"] = optional_int(m.reply_to);
  if (m.reply_preview) {
    j["reply_preview"] = nlohmann::json{{"id", m.reply_preview->id},
                                        {"author_id", m.reply_preview->author_id},
                                        {"content", m.reply_preview->content}};
  } else {
    j["reply_preview"] = nullptr;
  }
  j["created_at"] = m.created_at;
  j["edited_at"] = optional_int(m.edited_at);
  j["mentions"] = int_array(m.mentions);
  auto attachments = nlohmann::json::array();
  for (const auto& a : m.attachments) {
    attachments.push_back(nlohmann::json{{"id", a.id}, {"filename", a.filename}, {"size", a.size}, {"mime", a.mime}});
  }
  j["attachments"] = std::move(attachments);
  auto reactions = nlohmann::json::array();
  for (const auto& g : m.reactions) {
    reactions.push_back(nlohmann::json{{"emoji", g.emoji}, {"users", int_array(g.users)}});
  }
  j["reactions"] = std::move(reactions);
  j["pinned_at"] = optional_int(m.pinned_at);
  j["forwarded_from"] = optional_int(m.forwarded_from);
  if (m.poll) {
    auto options = nlohmann::json::array();
    for (const auto& o : m.poll->options) {
      options.push_back(nlohmann::json{{"text", o.text}, {"voters", int_array(o.voters)}});
    }
    j["poll"] = nlohmann::json{{"question", m.poll->question},
                               {"options", std::move(options)},
                               {"multi", m.poll->multi},
                               {"ends_at", optional_int(m.poll->ends_at)}};
  }
  return j;
}

ws::SharedText encode_message_updated(const Message& message) {
  // Written straight into the frame: this event goes out on every edit, pin and vote, and
  // building a value first would cost a second pass and an allocation per member.
  std::string out;
  out.reserve(128);
  out += '{';
  ws::serialize_event_name(out, "message.updated");
  out += ",\"d\":";
  write_message(out, message);
  out += '}';
  return std::make_shared<const std::string>(out);
}

}  // namespace korvo::chat
