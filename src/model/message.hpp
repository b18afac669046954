#pragma once
// The message record that clients receive, with its nested records. The store fills it;
// writing it as JSON is the business of the chat operations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvo {

// A short copy of the message that a reply answers.
struct ReplyPreview {
  std::int64_t id = 0;
  std::int64_t author_id = 0;
  std::string content;  // the first 160 characters, or the whole text of an encrypted one
  bool operator==(const ReplyPreview&) const = default;
};

struct Attachment {
  std::string id;  // 32 lower-case hexadecimal characters
  std::string filename;
  std::int64_t size = 0;  // bytes
  std::string mime;
  bool operator==(const Attachment&) const = default;
};

// Everyone who reacted with exactly one emoji, in the order they reacted.
struct ReactionGroup {
  std::string emoji;
  std::vector<std::int64_t> users;
  bool operator==(const ReactionGroup&) const = default;
};

struct PollOption {
  std::string text;
  std::vector<std::int64_t> voters;
  bool operator==(const PollOption&) const = default;
};

struct Poll {
  std::string question;
  std::vector<PollOption> options;  // in stored order; a vote names its option by index
  bool multi = false;
  std::optional<std::int64_t> ends_at;  // Unix ms; absent: the poll never ends
  bool operator==(const Poll&) const = default;
};

struct Message {
  std::int64_t id = 0;
  std::int64_t channel_id = 0;
  std::int64_t author_id = 0;
  std::string content;
  std::optional<std::int64_t> reply_to;
  // Absent when the message answers nothing or the answered message is gone.
  std::optional<ReplyPreview> reply_preview;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> edited_at;
  std::vector<std::int64_t> mentions;  // user ids
  std::vector<Attachment> attachments;  // oldest upload first
  std::vector<ReactionGroup> reactions;  // in the order of each emoji's first reaction
  std::optional<std::int64_t> pinned_at;
  std::optional<std::int64_t> forwarded_from;  // the first author of a forwarded text
  std::optional<Poll> poll;
  bool operator==(const Message&) const = default;
};

}  // namespace korvo
