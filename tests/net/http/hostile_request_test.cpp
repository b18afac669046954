// Requests built to break the HTTP/1.1 reader: oversized trailers, bodies whose framing the
// server cannot delimit. Each must end only its own connection, and the server must go on
// answering everyone else.
#include <gtest/gtest.h>

#include <future>

#include "support/api_fixture.hpp"
#include "support/raw_client.hpp"

namespace korvo {
namespace {

using test::raw_exchange;
using test::response_statuses;

std::string chunked_login(const std::string& trailer) {
  return "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n" +
         trailer + "\r\n";
}

const std::string kInfo = "GET /api/v1/info HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kTwoInfos = kInfo + "GET /api/v1/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// Runs step(0) .. step(n - 1) each on a thread of its own and returns their results in that
// order. Over TLS the server reads on for a while after a final answer before it closes
// (plain TCP ends its sending side at once), so the cases of a table, each on connections
// of its own, go side by side rather than one wait after the other.
template <class Step>
auto side_by_side(std::size_t n, Step step) {
  std::vector<std::future<decltype(step(std::size_t{0}))>> pending;
  for (std::size_t i = 0; i < n; ++i) pending.push_back(std::async(std::launch::async, step, i));
  std::vector<decltype(step(std::size_t{0}))> results;
  for (auto& p : pending) results.push_back(p.get());
  return results;
}

class HostileRequest : public ::testing::TestWithParam<bool> {
 protected:
  HostileRequest() : server_(test::ApiServer::Options{.tls = GetParam()}) {}

  void expect_server_answers() { expect_answered(raw_exchange(server_.port(), GetParam(), kTwoInfos)); }
  static void expect_answered(const test::RawReply& r) {
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(response_statuses(r.bytes), (std::vector<int>{200, 200})) << r.bytes.substr(0, 300);
  }

  test::ApiServer server_;
};

TEST_P(HostileRequest, OversizedTrailersAreRefusedWith431AndTheServerGoesOn) {
  struct Case {
    const char* what;
    std::string trailer;
  };
  const std::vector<Case> cases = {
      {"one field of 65,534 bytes", "X: " + std::string(65534, 'a') + "\r\n"},
      {"one field just over the header limit", "X: " + std::string(16 * 1024, 'a') + "\r\n"},
      {"many small fields", [] {
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "X-" + std::to_string(i) + ": abcdefgh\r\n";
         return t;
       }()},
      {"a megabyte without an end", "X: " + std::string(1024 * 1024, 'a')},
  };
  // Each case's refused connection, then two requests on a new one: the server goes on.
  const auto replies = side_by_side(cases.size(), [&](std::size_t i) {
    auto refused = raw_exchange(server_.port(), GetParam(), chunked_login(cases[i].trailer));
    return std::pair{refused, raw_exchange(server_.port(), GetParam(), kTwoInfos)};
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& [r, next] = replies[i];
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(response_statuses(r.bytes), std::vector<int>{431}) << r.bytes.substr(0, 200);
    expect_answered(next);
  }
}

TEST_P(HostileRequest, SmallTrailersStillWork) {
  auto r = raw_exchange(server_.port(), GetParam(), chunked_login("X-Checksum: abc\r\n") + kInfo,
                        std::chrono::milliseconds(1500));
  // The login is read to its end (and refused for its content); the next request follows.
  auto statuses = response_statuses(r.bytes);
  ASSERT_EQ(statuses.size(), 2u) << r.bytes;
  EXPECT_EQ(statuses[0], 400);
  EXPECT_EQ(statuses[1], 200);
}

TEST_P(HostileRequest, TransferEncodingOtherThanChunkedClosesTheConnection) {
  struct Case {
    std::string fields;
    int status;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: chunked, identity\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
  };
  // The body is a whole request of its own: it must never be answered.
  const std::string smuggled = kInfo;
  const auto replies = side_by_side(cases.size(), [&](std::size_t i) {
    return raw_exchange(server_.port(), GetParam(),
                        "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n" + cases[i].fields + "\r\n" + smuggled);
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = replies[i];
    SCOPED_TRACE(c.fields);
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(response_statuses(r.bytes), std::vector<int>{c.status}) << r.bytes;
  }
  // HTTP/1.0 has no chunked framing: a client that claims it is refused the same way.
  auto r = raw_exchange(server_.port(), GetParam(),
                        "POST /api/v1/auth/login HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "2\r\n{}\r\n0\r\n\r\n" + smuggled);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(response_statuses(r.bytes), std::vector<int>{400}) << r.bytes;
  expect_server_answers();
}

INSTANTIATE_TEST_SUITE_P(Transport, HostileRequest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace korvo
