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

#include "base/record/record_reader.hpp"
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
  static const korvo::json::Record& record() {
    static const korvo::json::Record r =
        korvo::json::describe<Embed>("Embed").field("title", &Embed::title).field("url", &Embed::url);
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
  korvo::json::RawJson extra;
  static const korvo::json::Record& record() {
    static const korvo::json::Record r = korvo::json::describe<SendLike>("SendLike")
                                     .field("channel_id", &SendLike::channel_id)
                                     .field("content", &SendLike::content, korvo::json::defaulted)
                                     .field("reply_to", &SendLike::reply_to)
                                     .field("attachments", &SendLike::attachments, korvo::json::defaulted)
                                     .field("nonce", &SendLike::nonce)
                                     .field("kind", &SendLike::kind, korvo::json::defaulted)
                                     .field("priority", &SendLike::priority, korvo::json::defaulted)
                                     .field("embeds", &SendLike::embeds, korvo::json::defaulted)
                                     .field("weight", &SendLike::weight, korvo::json::defaulted)
                                     .field("silent", &SendLike::silent, korvo::json::defaulted)
                                     .field("extra", &SendLike::extra, korvo::json::defaulted);
    return r;
  }
};

struct TokenOnly {
  std::string token;
  static const korvo::json::Record& record() {
    static const korvo::json::Record r = korvo::json::describe<TokenOnly>("TokenOnly").field("token", &TokenOnly::token);
    return r;
  }
};

struct Anything {
  nlohmann::json value;
  std::vector<std::optional<std::uint32_t>> ids;
  static const korvo::json::Record& record() {
    static const korvo::json::Record r = korvo::json::describe<Anything>("Anything")
                                     .field("value", &Anything::value, korvo::json::defaulted)
                                     .field("ids", &Anything::ids, korvo::json::defaulted);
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
  answer(korvo::json::read_request<SendLike>(d));
  answer(korvo::json::read_request<TokenOnly>(d));
  answer(korvo::json::read_request<Anything>(d));
  // The payload text is what the client sent: it must be one well-formed JSON value.
  if (!nlohmann::json::accept(d)) std::abort();
  return 0;
}
