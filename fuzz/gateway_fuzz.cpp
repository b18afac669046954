// The gateway's frame reader: arbitrary bytes as the text of a WebSocket frame. The envelope
// is read as the session reads it, its payload through request records of every member kind
// the operations use, and the reply is encoded as the session would send it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/record_reader.hpp"
#include "model/frames.hpp"

namespace {

using namespace korvo;

enum class Kind { Text, Image, Poll };
std::span<const std::string_view> variant_names(Kind) {
  static constexpr std::string_view names[] = {"text", "image", "poll"};
  return names;
}

struct Embed {
  std::string title;
  std::optional<std::string> url;
  static const rec::Record& record() {
    static const rec::Record r =
        rec::describe<Embed>("Embed").field("title", &Embed::title).field("url", &Embed::url);
    return r;
  }
};

// The shapes of the operations' records: required and defaulted members, optional and
// nullable ones, sequences, nested records, word enums, narrow integers, raw JSON.
struct SendLike {
  std::int64_t channel_id = 0;
  std::string content;
  std::optional<std::int64_t> reply_to;
  std::vector<std::string> attachments;
  std::optional<std::string> nonce;
  Kind kind = Kind::Text;
  std::uint8_t priority = 0;
  std::vector<Embed> embeds;
  double weight = 0;
  bool silent = false;
  rec::RawJson extra;
  static const rec::Record& record() {
    static const rec::Record r = rec::describe<SendLike>("SendLike")
                                     .field("channel_id", &SendLike::channel_id)
                                     .field("content", &SendLike::content, rec::defaulted)
                                     .field("reply_to", &SendLike::reply_to)
                                     .field("attachments", &SendLike::attachments, rec::defaulted)
                                     .field("nonce", &SendLike::nonce)
                                     .field("kind", &SendLike::kind, rec::defaulted)
                                     .field("priority", &SendLike::priority, rec::defaulted)
                                     .field("embeds", &SendLike::embeds, rec::defaulted)
                                     .field("weight", &SendLike::weight, rec::defaulted)
                                     .field("silent", &SendLike::silent, rec::defaulted)
                                     .field("extra", &SendLike::extra, rec::defaulted);
    return r;
  }
};

struct TokenOnly {
  std::string token;
  static const rec::Record& record() {
    static const rec::Record r = rec::describe<TokenOnly>("TokenOnly").field("token", &TokenOnly::token);
    return r;
  }
};

struct Anything {
  nlohmann::json value;
  std::vector<std::optional<std::uint32_t>> ids;
  static const rec::Record& record() {
    static const rec::Record r = rec::describe<Anything>("Anything")
                                     .field("value", &Anything::value, rec::defaulted)
                                     .field("ids", &Anything::ids, rec::defaulted);
    return r;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = ws::parse_req(text);
  if (!req) {
    (void)ws::error_reply(std::nullopt, ErrorKind::BadRequest, req.error());
    return 0;
  }
  const std::string& d = req->d.text;
  auto answer = [&](const auto& read) {
    if (read) {
      (void)ws::encode_reply(req->id, nlohmann::json{{"op", req->op}});
    } else {
      (void)ws::encode_reply(req->id, std::unexpected(read.error()));
    }
  };
  answer(rec::read_request<SendLike>(d));
  answer(rec::read_request<TokenOnly>(d));
  answer(rec::read_request<Anything>(d));
  // The payload text is what the client sent: it must be one well-formed JSON value.
  if (!nlohmann::json::accept(d)) std::abort();
  return 0;
}
