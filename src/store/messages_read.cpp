// Reads of message pages: one message, pins, mentions, full-text search and history.
#include <sqlite3.h>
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

namespace {

// The most index words one search term is spelled out into; a term that begins more words
// stays a prefix query. Spelling out costs a seek per word, in the term list and again in
// the search, while a prefix query gathers the lists of all its words before the first
// row: a two-letter prefix of a large store begins some hundreds of words.
constexpr std::size_t kMaxPrefixSpellings = 1000;
// How many index hits the newest-first walk looks at before the complete statement takes
// over: enough for a page when the allowed channels hold a few percent of the messages.
constexpr std::size_t kSearchWalkLimit = 10000;

// The tokenizer of messages_fts (unicode61 with its defaults), to see a search term the
// way the index sees it. Unusable when the connection offers no FTS5 API.
class IndexTokenizer {
 public:
  explicit IndexTokenizer(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
      (void)sqlite3_step(stmt);
    }
    sqlite3_finalize(stmt);
    if (api == nullptr || api->iVersion < 2) return;
    void* user = nullptr;
    if (api->xFindTokenizer(api, "unicode61", &user, &module_) != SQLITE_OK) return;
    if (module_.xCreate(user, nullptr, 0, &tokenizer_) != SQLITE_OK) tokenizer_ = nullptr;
  }
  ~IndexTokenizer() {
    if (tokenizer_ != nullptr) module_.xDelete(tokenizer_);
  }
  IndexTokenizer(const IndexTokenizer&) = delete;
  IndexTokenizer& operator=(const IndexTokenizer&) = delete;

  // The tokens of a quoted prefix phrase of the query, or nothing when the tokenizer is
  // missing or reports anything but plain tokens in a row.
  std::optional<std::vector<std::string>> tokens(std::string_view text) const {
    if (tokenizer_ == nullptr) return std::nullopt;
    Collected out;
    const int rc = module_.xTokenize(tokenizer_, &out, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, text.data(),
                                     static_cast<int>(text.size()), &IndexTokenizer::collect);
    if (rc != SQLITE_OK || out.unusual) return std::nullopt;
    return std::move(out.tokens);
  }

 private:
  struct Collected {
    std::vector<std::string> tokens;
    bool unusual = false;
  };
  static int collect(void* ctx, int flags, const char* token, int size, int, int) {
    auto* out = static_cast<Collected*>(ctx);
    if ((flags & FTS5_TOKEN_COLOCATED) != 0 || size <= 0) out->unusual = true;
    else out->tokens.emplace_back(token, static_cast<std::size_t>(size));
    return SQLITE_OK;
  }

  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

std::string joined(std::span<const std::string> tokens, std::string_view last) {
  std::string out;
  for (const auto& t : tokens) {
    out += t;
    out += ' ';
  }
  out += last;
  return out;
}

// The index words that continue `token` (never the token itself), at most `most` + 1 of
// them so that the caller sees an overflow. The term list has a row per occurrence, so
// each word is found by its own seek, which starts just past the word before and so reads
// none of that word's occurrences. Words hold no control characters: nothing lies between
// a word and the word followed by '\x01', and the words that begin with `token` follow
// one another from there.
std::vector<std::string> longer_terms(db::Connection& conn, const std::string& token, std::size_t most) {
  auto stmt = conn.prepare("SELECT term FROM temp.messages_fts_terms WHERE term >= ?1 LIMIT 1");
  std::vector<std::string> out;
  std::string from = token + '\x01';
  while (out.size() <= most) {
    stmt.reset();
    stmt.bind_text(1, from);
    if (!stmt.step()) break;
    std::string term = stmt.column_text(0);
    if (!term.starts_with(token)) break;
    from = term + '\x01';
    out.push_back(std::move(term));
  }
  return out;
}

// One term as FTS5 sees `"term"*`, spelled out as exact phrases wherever that is safe: an
// exact phrase walks its lists newest first and stops with the page, while a prefix is
// gathered whole before the first row.
std::string term_expression(db::Connection& conn, const IndexTokenizer& tokenizer, const std::string& term) {
  std::string as_typed = "\"" + term + "\"*";
  const auto tokens = tokenizer.tokens(term);
  if (!tokens || tokens->empty()) return as_typed;
  const std::string& last = tokens->back();
  const std::span<const std::string> lead(tokens->data(), tokens->size() - 1);

  std::vector<std::string> spellings{last};
  auto longer = longer_terms(conn, last, kMaxPrefixSpellings);
  if (longer.size() >= kMaxPrefixSpellings) return as_typed;
  for (auto& t : longer) spellings.push_back(std::move(t));

  std::string out;
  for (const auto& spelling : spellings) {
    const std::string phrase = joined(lead, spelling);
    // The phrase must read back as exactly these tokens, or it would ask something else.
    if (phrase.find('"') != std::string::npos) return as_typed;
    auto again = tokenizer.tokens(phrase);
    if (!again || again->size() != tokens->size() || !std::equal(lead.begin(), lead.end(), again->begin()) ||
        again->back() != spelling) {
      return as_typed;
    }
    out += out.empty() ? "(\"" : " OR \"";
    out += phrase;
    out += '"';
  }
  out += ')';
  return out;
}

}  // namespace

namespace detail {

std::string search_expression(db::Connection& conn, std::span<const std::string> terms) {
  const IndexTokenizer tokenizer(conn.handle());
  // An explicit AND: FTS5 accepts no implicit AND next to a group in parentheses.
  std::string match;
  for (const auto& term : terms) {
    if (!match.empty()) match += " AND ";
    match += term_expression(conn, tokenizer, term);
  }
  return match;
}

std::expected<std::vector<Message>, ApiError> search_messages_walking(db::Connection& conn, std::string_view text,
                                                                      std::span<const std::int64_t> channel_ids,
                                                                      std::int64_t user_id, std::size_t walk_limit) {
  if (count_chars(text) > kMaxSearchChars) return std::unexpected(ApiError(ErrorKind::Validation, "Suchbegriff ist zu lang"));
  const auto terms = search_terms(text);
  if (terms.empty() || channel_ids.empty()) return std::vector<Message>();

  // The complete statement: every hit of the index, then the allowed channels, newest
  // first. It gathers all hits before the first row.
  static InListSql complete_sql(
      message_sql(" WHERE m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1) AND m.channel_id IN ("),
      ") ORDER BY m.id DESC LIMIT " + std::to_string(kSearchLimit));
  static InListSql page_sql(message_sql(" WHERE m.id IN ("), ") ORDER BY m.id DESC");
  // The index in descending row order drives the walk, so it stops with the page.
  static const std::string walk_sql =
      "SELECT f.rowid, m.channel_id FROM messages_fts f CROSS JOIN messages m ON m.id = f.rowid "
      "WHERE messages_fts MATCH ?1 ORDER BY f.rowid DESC";

  auto rows = db::catch_db([&]() -> std::expected<std::vector<Message>, ApiError> {
    const std::string match = search_expression(conn, terms);
    std::vector<std::int64_t> allowed(channel_ids.begin(), channel_ids.end());
    std::sort(allowed.begin(), allowed.end());

    // Newest hits first, kept when their channel is allowed. The page is final once it is
    // full or the hits run out; a walk that gives up leaves it to the complete statement.
    std::vector<std::int64_t> ids;
    bool final_page = false;
    {
      auto walk = conn.prepare(walk_sql);
      walk.bind_text(1, match);
      std::size_t seen = 0;
      for (;;) {
        if (!walk.step()) {
          final_page = true;
          break;
        }
        if (std::binary_search(allowed.begin(), allowed.end(), walk.column_int64(1))) {
          ids.push_back(walk.column_int64(0));
          if (ids.size() == static_cast<std::size_t>(kSearchLimit)) {
            final_page = true;
            break;
          }
        }
        if (++seen >= walk_limit) break;
      }
    }

    std::vector<Message> hits;
    if (final_page) {
      if (ids.empty()) return hits;
      const std::size_t slots = detail::in_list_slots(ids.size());
      auto stmt = conn.prepare(page_sql.text(slots));
      detail::bind_in_list(stmt, 1, ids, slots);
      hits = collect_or_throw(stmt);
    } else {
      const std::size_t slots = detail::in_list_slots(channel_ids.size());
      auto stmt = conn.prepare(complete_sql.text(slots));
      stmt.bind_text(1, match);
      detail::bind_in_list(stmt, 2, channel_ids, slots);
      hits = collect_or_throw(stmt);
    }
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

}  // namespace detail

std::expected<std::vector<Message>, ApiError> search_messages(db::Connection& conn, std::string_view text,
                                                              std::span<const std::int64_t> channel_ids,
                                                              std::int64_t user_id) {
  return detail::search_messages_walking(conn, text, channel_ids, user_id, kSearchWalkLimit);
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
