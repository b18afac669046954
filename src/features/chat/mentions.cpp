#include "features/chat/mentions.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "db/db.hpp"
#include "model/permissions.hpp"
#include "state/app_state.hpp"
#include "store/messages.hpp"

namespace korvo::chat {

namespace {

bool is_name_char(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// A character that glues an '@' to the word before it: letters and digits of any script
// (alphabetic, or a decimal, letter or other number) and the low line.
bool joins_word(UChar32 c) {
  if (c == '_') return true;
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::vector<std::string> scan_mentions(std::string_view text) {
  std::vector<std::string> names;
  if (text.find('@') == std::string_view::npos) return names;

  // Work on code points: the character before an '@' may be any letter of any script.
  // Bytes that are no UTF-8 become -1, which neither joins a word nor belongs to a name.
  std::vector<UChar32> cps;
  cps.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    cps.push_back(c);
  }

  std::size_t p = 0;
  while (p < cps.size()) {
    if (cps[p] != '@' || (p != 0 && joins_word(cps[p - 1]))) {
      ++p;
      continue;
    }
    std::size_t q = p + 1;
    while (q < cps.size() && is_name_char(cps[q])) ++q;
    std::size_t end = q;
    while (end > p + 1 && (cps[end - 1] == '.' || cps[end - 1] == '-')) --end;
    const std::size_t count = end - (p + 1);
    if (count >= kMentionMinChars && count <= kMentionMaxChars) {
      std::string name;
      name.reserve(count);
      for (std::size_t i = p + 1; i < end; ++i) name.push_back(static_cast<char>(cps[i]));
      const bool seen =
          std::ranges::any_of(names, [&](const std::string& taken) { return equal_ignoring_ascii_case(taken, name); });
      if (!seen) {
        names.push_back(std::move(name));
        if (names.size() == kMaxMentionCandidates) break;
      }
    }
    // The character at q is no name character; an '@' there is judged by the run's last
    // character, so "@anna.@bob" names both and "@anna@bob" only anna.
    p = q;
  }
  return names;
}

std::expected<std::vector<std::int64_t>, ApiError> resolve_mention_names(db::Connection& conn, const AppState& state,
                                                                         std::span<const std::string> names,
                                                                         std::int64_t channel_id) {
  if (names.empty()) return std::vector<std::int64_t>();
  auto found = store::find_users_by_name(conn, names);
  if (!found) return std::unexpected(std::move(found.error()));

  // Only members who can see the message are mentioned; the filter reads the snapshot as
  // it is after the lookup.
  std::vector<std::int64_t> ids;
  const auto snap = state.snapshot();
  for (auto id : *found) {
    if (channel_permissions(*snap, id, channel_id) & perm::VIEW_CHANNEL) ids.push_back(id);
  }
  return ids;
}

boost::asio::awaitable<std::expected<std::vector<std::int64_t>, ApiError>> resolve_mentions(
    AppState& state, const std::string& text, std::int64_t channel_id) {
  auto names = scan_mentions(text);
  if (names.empty()) co_return std::vector<std::int64_t>();

  auto job = [&state, names = std::move(names), channel_id](db::Connection& conn) {
    return resolve_mention_names(conn, state, names, channel_id);
  };
  co_return co_await state.db->call(std::move(job));
}

}  // namespace korvo::chat
