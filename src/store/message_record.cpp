// The message row reader and the hydration of a page of messages.
#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "store/messages.hpp"
#include "store/messages_detail.hpp"

namespace korvo::store {

namespace detail {

std::size_t in_list_slots(std::size_t n) {
  if (n > kMaxInListSlots) return n;
  std::size_t slots = 1;
  while (slots < n) slots <<= 1;
  return slots;
}

const std::string& InListSql::text(std::size_t slots) {
  std::lock_guard lock(mutex_);
  auto& entry = texts_[slots];
  if (!entry) {
    std::string sql;
    sql.reserve(prefix_.size() + suffix_.size() + 2 * slots);
    sql += prefix_;
    for (std::size_t i = 0; i < slots; ++i) {
      if (i) sql += ',';
      sql += '?';
    }
    sql += suffix_;
    entry = std::make_unique<const std::string>(std::move(sql));
  }
  return *entry;
}

void bind_in_list(db::Statement& stmt, int first, std::span<const std::int64_t> values, std::size_t slots) {
  int index = first;
  for (std::int64_t v : values) stmt.bind_int64(index++, v);
  for (std::size_t i = values.size(); i < slots; ++i) stmt.bind_null(index++);
}

}  // namespace detail

namespace {

using detail::InListSql;

InListSql& mentions_sql() {
  static InListSql q("SELECT message_id, user_id FROM mentions WHERE message_id IN (", ")");
  return q;
}
InListSql& attachments_sql() {
  static InListSql q("SELECT message_id, id, filename, size, mime FROM attachments WHERE message_id IN (",
                     ") ORDER BY created_at");
  return q;
}
InListSql& reactions_sql() {
  static InListSql q("SELECT message_id, emoji, user_id FROM reactions WHERE message_id IN (",
                     ") ORDER BY created_at, emoji");
  return q;
}
InListSql& polls_sql() {
  static InListSql q("SELECT message_id, question, options, multi, ends_at FROM polls WHERE message_id IN (", ")");
  return q;
}
InListSql& votes_sql() {
  static InListSql q("SELECT message_id, user_id, option FROM poll_votes WHERE message_id IN (", ") ORDER BY rowid");
  return q;
}

// Stored options are a JSON array of strings; anything else is read as no options, so a
// damaged row still shows its question instead of failing the whole page.
std::vector<PollOption> parse_poll_options(std::string_view text) {
  auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<PollOption> options;
  options.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    options.push_back(PollOption{item.get<std::string>(), {}});
  }
  return options;
}

// Hydrates one run of at most kMaxInListSlots messages. Throws db::DbError.
void hydrate_chunk(db::Connection& conn, std::span<Message> chunk) {
  std::vector<std::int64_t> ids;
  ids.reserve(chunk.size());
  std::unordered_map<std::int64_t, Message*> by_id;
  by_id.reserve(chunk.size());
  for (auto& m : chunk) {
    ids.push_back(m.id);
    by_id.emplace(m.id, &m);
  }
  const std::size_t slots = detail::in_list_slots(ids.size());

  // Runs one IN-list query and hands each row whose message is in the chunk to on_row.
  auto each_row = [&](InListSql& sql, auto&& on_row) {
    auto stmt = conn.prepare(sql.text(slots));
    detail::bind_in_list(stmt, 1, ids, slots);
    while (stmt.step()) {
      auto it = by_id.find(stmt.column_int64(0));
      if (it == by_id.end()) continue;
      on_row(*it->second, stmt);
    }
  };

  each_row(mentions_sql(), [](Message& m, const db::Statement& row) { m.mentions.push_back(row.column_int64(1)); });

  each_row(attachments_sql(), [](Message& m, const db::Statement& row) {
    m.attachments.push_back(
        Attachment{row.column_text(1), row.column_text(2), row.column_int64(3), row.column_text(4)});
  });

  each_row(reactions_sql(), [](Message& m, const db::Statement& row) {
    std::string emoji = row.column_text(1);
    const std::int64_t user = row.column_int64(2);
    // At most 20 groups per message, so a linear search stays short.
    auto group = std::find_if(m.reactions.begin(), m.reactions.end(),
                              [&](const ReactionGroup& g) { return g.emoji == emoji; });
    if (group != m.reactions.end()) {
      group->users.push_back(user);
    } else {
      m.reactions.push_back(ReactionGroup{std::move(emoji), {user}});
    }
  });

  bool any_poll = false;
  each_row(polls_sql(), [&](Message& m, const db::Statement& row) {
    Poll poll;
    poll.question = row.column_text(1);
    poll.options = parse_poll_options(row.column_text(2));
    poll.multi = row.column_int64(3) != 0;
    poll.ends_at = row.column_opt_int64(4);
    m.poll = std::move(poll);
    any_poll = true;
  });

  if (!any_poll) return;
  each_row(votes_sql(), [](Message& m, const db::Statement& row) {
    if (!m.poll) return;
    const std::int64_t option = row.column_int64(2);
    if (option < 0 || static_cast<std::uint64_t>(option) >= m.poll->options.size()) return;
    m.poll->options[static_cast<std::size_t>(option)].voters.push_back(row.column_int64(1));
  });
}

}  // namespace

ApiError message_not_found() { return ApiError(ErrorKind::NotFound, "Nachricht nicht gefunden"); }

Message message_from_row(const db::Statement& row) {
  Message m;
  if (auto reply_id = row.column_opt_int64(7)) {
    m.reply_preview = ReplyPreview{*reply_id, row.column_int64(8), row.column_text(9)};
  }
  m.id = row.column_int64(0);
  m.channel_id = row.column_int64(1);
  m.author_id = row.column_int64(2);
  m.content = row.column_text(3);
  m.reply_to = row.column_opt_int64(4);
  m.created_at = row.column_int64(5);
  m.edited_at = row.column_opt_int64(6);
  m.pinned_at = row.column_opt_int64(10);
  m.forwarded_from = row.column_opt_int64(11);
  return m;
}

std::expected<std::vector<Message>, ApiError> collect_message_rows(db::Statement& stmt) {
  return db::catch_db([&]() -> std::expected<std::vector<Message>, ApiError> {
    std::vector<Message> page;
    while (stmt.step()) page.push_back(message_from_row(stmt));
    return page;
  });
}

std::expected<void, ApiError> hydrate_messages(db::Connection& conn, std::vector<Message>& page) {
  if (page.empty()) return {};
  return db::catch_db([&]() -> std::expected<void, ApiError> {
    std::span<Message> all(page);
    for (std::size_t start = 0; start < all.size(); start += detail::kMaxInListSlots) {
      hydrate_chunk(conn, all.subspan(start, std::min(detail::kMaxInListSlots, all.size() - start)));
    }
    return {};
  });
}

}  // namespace korvo::store
