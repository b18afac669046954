// Reads of message pages: one message, pins, mentions, full-text search and history.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/unicode_text.hpp"
#include "db/db.hpp"
#include "store/messages.hpp"
#include "store/messages_detail.hpp"
#include "store/user.hpp"

namespace korvo::store {

namespace {

using detail::InListSql;

std::string message_sql(std::string_view tail) {
  std::string sql(MESSAGE_SELECT);
  sql += tail;
  return sql;
}

const std::string& get_message_sql() {
  static const std::string sql = message_sql(" WHERE m.id=?1");
  return sql;
}

// Fails with the database error as collect_message_rows would, for use inside catch_db.
std::vector<Message> collect_or_throw(db::Statement& stmt) {
  std::vector<Message> page;
  while (stmt.step()) page.push_back(message_from_row(stmt));
  return page;
}

// Letters and digits in the Unicode sense, plus the two joiners that FTS5's tokenizer
// treats as word characters in names like "wo-rld" and "x_y".
bool is_term_char(UChar32 c) {
  if (c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The highest cleared message id per direct-message channel of the user.
std::unordered_map<std::int64_t, std::int64_t> cleared_marks(db::Connection& conn, std::int64_t user_id) {
  std::unordered_map<std::int64_t, std::int64_t> marks;
  auto stmt = conn.prepare("SELECT channel_id, cleared_before FROM dm_members WHERE user_id=?1 AND cleared_before > 0");
  stmt.bind_int64(1, user_id);
  while (stmt.step()) marks[stmt.column_int64(0)] = stmt.column_int64(1);
  return marks;
}

std::expected<std::vector<Message>, ApiError> hydrated(db::Connection& conn, std::vector<Message> page) {
  if (auto ok = hydrate_messages(conn, page); !ok) return std::unexpected(ok.error());
  return page;
}

}  // namespace

std::expected<std::optional<Message>, ApiError> get_message(db::Connection& conn, std::int64_t id) {
  auto rows = db::catch_db([&]() -> std::expected<std::vector<Message>, ApiError> {
    auto stmt = conn.prepare(get_message_sql());
    stmt.bind_int64(1, id);
    std::vector<Message> page;
    if (stmt.step()) page.push_back(message_from_row(stmt));
    return page;
  });
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Message>();
  if (auto ok = hydrate_messages(conn, *rows); !ok) return std::unexpected(ok.error());
  return std::optional<Message>(std::move(rows->front()));
}

std::expected<std::optional<Message>, ApiError> load_message(db::Connection& conn, std::int64_t id) {
  return get_message(conn, id);
}

std::expected<std::vector<Message>, ApiError> list_mentions(db::Connection& conn, std::int64_t user_id,
                                                            std::span<const std::int64_t> channel_ids,
                                                            std::uint32_t limit) {
  if (channel_ids.empty()) return std::vector<Message>();
  // The limit is bound rather than written into the text, so one text per list size serves
  // every limit.
  static InListSql sql(
      message_sql(" WHERE m.id IN (SELECT message_id FROM mentions WHERE user_id=?1) AND m.channel_id IN ("),
      ") ORDER BY m.id DESC LIMIT ?");
  auto rows = db::catch_db([&]() -> std::expected<std::vector<Message>, ApiError> {
    const std::size_t slots = detail::in_list_slots(channel_ids.size());
    auto stmt = conn.prepare(sql.text(slots));
    stmt.bind_int64(1, user_id);
    detail::bind_in_list(stmt, 2, channel_ids, slots);
    stmt.bind_int64(static_cast<int>(slots) + 2, static_cast<std::int64_t>(limit));
    return collect_or_throw(stmt);
  });
  if (!rows) return std::unexpected(rows.error());
  return hydrated(conn, std::move(*rows));
}

std::expected<std::vector<Message>, ApiError> list_pins(db::Connection& conn, std::int64_t channel_id) {
  static const std::string sql = message_sql(
      " WHERE m.channel_id=?1 AND m.pinned_at IS NOT NULL ORDER BY m.pinned_at DESC LIMIT " +
      std::to_string(kPinListLimit));
  auto rows = db::catch_db([&]() -> std::expected<std::vector<Message>, ApiError> {
    auto stmt = conn.prepare(sql);
    stmt.bind_int64(1, channel_id);
    return collect_or_throw(stmt);
  });
  if (!rows) return std::unexpected(rows.error());
  return hydrated(conn, std::move(*rows));
}

std::vector<std::string> search_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::string current;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length && terms.size() < kMaxSearchTerms;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;  // a byte that is no UTF-8 character is dropped like punctuation
    if (u_isUWhiteSpace(c)) {
      if (!current.empty()) terms.push_back(std::exchange(current, {}));
      continue;
    }
    if (is_term_char(c)) current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  if (!current.empty() && terms.size() < kMaxSearchTerms) terms.push_back(std::move(current));
  return terms;
}

std::expected<std::vector<Message>, ApiError> search_messages(db::Connection& conn, std::string_view text,
                                                              std::span<const std::int64_t> channel_ids,
                                                              std::int64_t user_id) {
  if (count_chars(text) > kMaxSearchChars) return std::unexpected(ApiError(ErrorKind::Validation, "Suchbegriff ist zu lang"));
  const auto terms = search_terms(text);
  if (terms.empty() || channel_ids.empty()) return std::vector<Message>();

  // Each term as a quoted prefix phrase; terms never hold a double quote, so the quoting
  // cannot break, and FTS5 requires every phrase.
  std::string match;
  for (const auto& term : terms) {
    if (!match.empty()) match += ' ';
    match += '"';
    match += term;
    match += "\"*";
  }

  static InListSql sql(
      message_sql(" WHERE m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1) AND m.channel_id IN ("),
      ") ORDER BY m.id DESC LIMIT " + std::to_string(kSearchLimit));
  auto rows = db::catch_db([&]() -> std::expected<std::vector<Message>, ApiError> {
    const std::size_t slots = detail::in_list_slots(channel_ids.size());
    auto stmt = conn.prepare(sql.text(slots));
    stmt.bind_text(1, match);
    detail::bind_in_list(stmt, 2, channel_ids, slots);
    auto hits = collect_or_throw(stmt);
    if (hits.empty()) return hits;
    // Hits at or below the caller's clearing mark of their channel stay hidden; the list is
    // not refilled, so fewer than 50 may remain.
    const auto marks = cleared_marks(conn, user_id);
    if (!marks.empty()) {
      std::erase_if(hits, [&](const Message& m) {
        auto it = marks.find(m.channel_id);
        return it != marks.end() && m.id <= it->second;
      });
    }
    return hits;
  });
  if (!rows) return std::unexpected(rows.error());
  return hydrated(conn, std::move(*rows));
}

std::expected<HistoryPage, ApiError> message_history(db::Connection& conn, std::int64_t channel_id,
                                                     std::optional<std::int64_t> before,
                                                     std::optional<std::int64_t> after, std::int64_t limit,
                                                     std::int64_t user_id) {
  static const std::string after_sql =
      message_sql(" WHERE m.channel_id=?1 AND m.id > ?2 ORDER BY m.id ASC LIMIT ?3");
  static const std::string before_sql =
      message_sql(" WHERE m.channel_id=?1 AND m.id < ?2 ORDER BY m.id DESC LIMIT ?3");

  auto page = db::catch_db([&]() -> std::expected<HistoryPage, ApiError> {
    std::vector<Message> rows;
    if (after) {
      auto stmt = conn.prepare(after_sql);
      stmt.bind_all(channel_id, *after, limit);
      rows = collect_or_throw(stmt);
    } else {
      auto stmt = conn.prepare(before_sql);
      stmt.bind_all(channel_id, before.value_or(std::numeric_limits<std::int64_t>::max()), limit);
      rows = collect_or_throw(stmt);
      std::reverse(rows.begin(), rows.end());
    }
    const auto fetched = static_cast<std::int64_t>(rows.size());

    std::int64_t cleared = 0;
    {
      auto stmt = conn.prepare("SELECT cleared_before FROM dm_members WHERE user_id=?1 AND channel_id=?2");
      stmt.bind_all(user_id, channel_id);
      if (stmt.step()) cleared = stmt.column_int64(0);
    }
    // The page is in ascending order, so what the caller cleared is its front.
    const auto removed = std::erase_if(rows, [&](const Message& m) { return m.id <= cleared; });

    HistoryPage result;
    if (fetched < limit) {
      result.has_more = false;
    } else if (removed == 0) {
      result.has_more = true;
    } else {
      // A backward page that reached the clearing point has nothing older to show; newer
      // messages may still follow an after page.
      result.has_more = after.has_value();
    }
    result.messages = std::move(rows);
    return result;
  });
  if (!page) return page;
  if (auto ok = hydrate_messages(conn, page->messages); !ok) return std::unexpected(ok.error());
  return page;
}

std::expected<std::vector<std::int64_t>, ApiError> find_users_by_name(db::Connection& conn,
                                                                      std::span<const std::string> names) {
  // The user-name lookup of login: deleted accounts never match, and the NOCASE column
  // folds ASCII letters only.
  static const std::string sql =
      "SELECT " + std::string(USER_COLUMNS) + ", password_hash FROM users WHERE username=?1 AND status != 'deleted'";
  return db::catch_db([&]() -> std::expected<std::vector<std::int64_t>, ApiError> {
    std::vector<std::int64_t> ids;
    for (const auto& name : names) {
      auto stmt = conn.prepare(sql);
      stmt.bind_text(1, name);
      if (!stmt.step()) continue;
      if (stmt.column_text(6) == "active") ids.push_back(stmt.column_int64(0));
    }
    return ids;
  });
}

}  // namespace korvo::store
