#pragma once
// Internals shared by the message store's translation units.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/sqlite.hpp"
#include "store/messages.hpp"

namespace korvo::store::detail {

// The most slots one IN-list holds; SQLite allows 32766 bound values per statement, and
// one statement binds at most one list plus a few values.
inline constexpr std::size_t kMaxInListSlots = 16384;

// The slots of an IN-list for n values: n rounded up to a power of two (up to
// kMaxInListSlots, exact beyond). The spare slots hold NULL, which matches nothing. So a
// few statement texts serve every list length, and the connection's bounded statement
// cache keeps them all instead of filling up with one text per length.
std::size_t in_list_slots(std::size_t n);

// The statement texts `prefix + "?,?,...,?" + suffix`, each built once per slot count
// and kept for the life of the process. Safe to share between database threads.
class InListSql {
 public:
  InListSql(std::string prefix, std::string suffix) : prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}
  const std::string& text(std::size_t slots);

 private:
  std::string prefix_;
  std::string suffix_;
  std::mutex mutex_;
  std::unordered_map<std::size_t, std::unique_ptr<const std::string>> texts_;
};

// Binds the values to ?first, ?first+1, ... and NULL to the spare slots up to `slots`.
void bind_in_list(db::Statement& stmt, int first, std::span<const std::int64_t> values, std::size_t slots);

// The search of search_messages with the number of index hits the newest-first walk looks
// at before it hands over to the complete statement; tests make it small to reach that path.
std::expected<std::vector<Message>, ApiError> search_messages_walking(db::Connection& conn, std::string_view text,
                                                                      std::span<const std::int64_t> channel_ids,
                                                                      std::int64_t user_id, std::size_t walk_limit);

// The full-text expression search_messages gives the index for the text's terms.
std::string search_expression(db::Connection& conn, std::span<const std::string> terms);

}  // namespace korvo::store::detail
