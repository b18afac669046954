#include "features/chat/message_json.hpp"

#include <memory>
#include <string>

#include "base/json/json_write.hpp"

namespace korvo::chat {

namespace {

// The one description of the record: its members, their order and their shapes. Two writers
// follow it: TextWriter writes the compact text in exactly this order, ValueWriter builds a
// JSON value (whose keys the writer then puts in byte order).
template <class W>
void describe_message(W& w, const Message& m) {
  w.begin_object();
  w.member("id", m.id);
  w.member("channel_id", m.channel_id);
  w.member("author_id", m.author_id);
  w.member("content", m.content);
  w.member("reply_to", m.reply_to);
  w.key("reply_preview");
  if (m.reply_preview) {
    w.begin_object();
    w.member("id", m.reply_preview->id);
    w.member("author_id", m.reply_preview->author_id);
    w.member("content", m.reply_preview->content);
    w.end_object();
  } else {
    w.null();
  }
  w.member("created_at", m.created_at);
  w.member("edited_at", m.edited_at);
  w.member("mentions", m.mentions);
  w.key("attachments");
  w.begin_array();
  for (const auto& a : m.attachments) {
    w.begin_object();
    w.member("id", a.id);
    w.member("filename", a.filename);
    w.member("size", a.size);
    w.member("mime", a.mime);
    w.end_object();
  }
  w.end_array();
  w.key("reactions");
  w.begin_array();
  for (const auto& g : m.reactions) {
    w.begin_object();
    w.member("emoji", g.emoji);
    w.member("users", g.users);
    w.end_object();
  }
  w.end_array();
  w.member("pinned_at", m.pinned_at);
  w.member("forwarded_from", m.forwarded_from);
  if (m.poll) {
    const auto& p = *m.poll;
    w.key("poll");
    w.begin_object();
    w.member("question", p.question);
    w.key("options");
    w.begin_array();
    for (const auto& o : p.options) {
      w.begin_object();
      w.member("text", o.text);
      w.member("voters", o.voters);
      w.end_object();
    }
    w.end_array();
    w.member("multi", p.multi);
    w.member("ends_at", p.ends_at);
    w.end_object();
  }
  w.end_object();
}

// Writes straight into a string: every object in its described member order.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name) {
    separate();
    json::write_string(out_, name);
    out_ += ':';
    after_key_ = true;
  }
  void null() { scalar("null"); }
  void value(std::int64_t v) {
    separate();
    json::write_int(out_, v);
  }
  void value(bool v) { scalar(v ? "true" : "false"); }
  void value(const std::string& v) {
    separate();
    json::write_string(out_, v);
  }
  void value(const std::optional<std::int64_t>& v) { v ? value(*v) : null(); }
  void value(const std::vector<std::int64_t>& ids) {
    begin_array();
    for (auto id : ids) value(id);
    end_array();
  }
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

 private:
  // A comma before every element but the first of its object or array, none after a key.
  void separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }
  void open(char c) {
    separate();
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    first_ = false;
  }
  void scalar(std::string_view text) {
    separate();
    out_ += text;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
};

// Builds a JSON value: each opened object or array is filled until it is closed.
class ValueWriter {
 public:
  nlohmann::json take() { return std::move(root_); }

  void begin_object() { open(nlohmann::json::object()); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(nlohmann::json::array()); }
  void end_array() { stack_.pop_back(); }
  void key(std::string_view name) { key_ = name; }
  void null() { put(nullptr); }
  template <class T>
  void value(const T& v) {
    put(nlohmann::json(v));
  }
  void value(const std::optional<std::int64_t>& v) { v ? put(*v) : put(nullptr); }
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

 private:
  nlohmann::json& put(nlohmann::json v) {
    if (stack_.empty()) return root_ = std::move(v);
    nlohmann::json& parent = *stack_.back();
    if (parent.is_array()) return parent.emplace_back(std::move(v));
    return parent[key_] = std::move(v);
  }
  void open(nlohmann::json v) { stack_.push_back(&put(std::move(v))); }

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

}  // namespace

nlohmann::json message_to_json(const Message& m) {
  ValueWriter w;
  describe_message(w, m);
  return w.take();
}

ws::SharedText encode_message_updated(const Message& message) {
  // Written straight into the frame: this event goes out on every edit, pin and vote, and
  // building a value first would cost a second pass and an allocation per member.
  std::string out;
  out.reserve(128);
  out += '{';
  ws::serialize_event_name(out, "message.updated");
  out += ",\"d\":";
  TextWriter w(out);
  describe_message(w, message);
  out += '}';
  return std::make_shared<const std::string>(out);
}

}  // namespace korvo::chat
