#pragma once
// The pieces of the flood tests: many connections sending one request again and again, all
// at once, and a client reading everything it is sent until a marker comes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gateway_support.hpp"

namespace korvo::test {

// Replies by outcome: {"ok", ""} or the error's {code, message}.
using ReplyCounts = std::map<std::pair<std::string, std::string>, std::size_t>;

// Each connection sends `each` requests of `op` with the payload `d` (JSON text) without
// waiting between them, then reads their replies. The connections are shared out among
// `threads` threads, which all send at the same time.
inline ReplyCounts flood(const std::vector<WsClient*>& senders, std::string_view op, const std::string& d,
                         std::size_t each, std::size_t threads) {
  constexpr std::uint64_t kFirstId = 1000;
  std::vector<ReplyCounts> counts(threads);
  std::vector<std::string> failures(threads);
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      try {
        for (std::size_t i = t; i < senders.size(); i += threads) {
          for (std::size_t n = 0; n < each; ++n) {
            senders[i]->send(R"({"id":)" + std::to_string(kFirstId + n) + R"(,"op":")" + std::string(op) +
                             R"(","d":)" + d + "}");
          }
        }
        for (std::size_t i = t; i < senders.size(); i += threads) {
          for (std::size_t n = 0; n < each; ++n) {
            const nlohmann::json r = senders[i]->reply(kFirstId + n, std::chrono::seconds(30));
            if (r.value("ok", false)) {
              ++counts[t][{"ok", ""}];
            } else {
              ++counts[t][{r["err"].value("code", ""), r["err"].value("msg", "")}];
            }
          }
        }
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
    });
  }
  for (auto& th : pool) th.join();
  ReplyCounts all;
  for (std::size_t t = 0; t < threads; ++t) {
    if (!failures[t].empty()) ADD_FAILURE() << "sender thread " << t << ": " << failures[t];
    for (const auto& [outcome, n] : counts[t]) all[outcome] += n;
  }
  return all;
}

// Checks that every one of `total` replies was `passed` or `refused`, and returns how many
// passed.
inline std::size_t expect_passed_or_refused(const ReplyCounts& replies, const ReplyCounts::key_type& passed,
                                            const ReplyCounts::key_type& refused, std::size_t total) {
  std::size_t answered = 0;
  for (const auto& [outcome, n] : replies) {
    EXPECT_TRUE(outcome == passed || outcome == refused) << outcome.first << " " << outcome.second;
    answered += n;
  }
  EXPECT_EQ(answered, total);
  return replies.contains(passed) ? replies.at(passed) : 0;
}

// What a client read before a frame holding `marker`.
struct ReadUntil {
  std::size_t counted = 0;  // frames that began with the prefix asked for
  bool marker = false;      // the marker came
  WsEvent end;              // what ended the reading otherwise
};

// Reads every frame as it comes, counting those that begin with `prefix`, until a text frame
// holds `marker` or the connection ends (or stays silent for `quiet`).
inline ReadUntil read_until(WsClient& c, std::string_view prefix, std::string_view marker,
                            std::chrono::milliseconds quiet = std::chrono::seconds(30)) {
  ReadUntil r;
  for (;;) {
    WsEvent e = c.next(quiet);
    if (e.kind != WsEvent::Kind::Text) {
      r.end = std::move(e);
      return r;
    }
    if (e.text.starts_with(prefix)) ++r.counted;
    if (e.text.find(marker) != std::string::npos) {
      r.marker = true;
      return r;
    }
  }
}

}  // namespace korvo::test
