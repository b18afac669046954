/*
 * Follows an operation from its name and raw JSON payload through dispatch_op to its result, then
 * checks the message tokens and audit rows that the operation context offers. The fixture starts
 * each dispatch on the gateway runtime and blocks the test thread until the answer is there, so
 * the runtime has to be served by other threads. Test handlers leave what they saw in a global,
 * which is read only after that wait.
 */
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/operations.hpp"
#include "base/time.hpp"
#include "net/ws/dispatch.hpp"
#include "support/gateway_support.hpp"

namespace korvo::ws {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

class Dispatch : public ::testing::Test {
 protected:
  // User 7 and connection 3 differ so that a mix-up of the two would show. The message bucket
  // holds two tokens and refills too slowly for a third within a test. The initialisers must stay
  // in the member order of OpContext.
  OpContext make_ctx() {
    return OpContext{
        .user_name = "anna",
        .token_hash = {},
        .ops_bucket = TokenBucket(10, 40),
        .msg_bucket = TokenBucket(0.001, 2),
        .state = env_.state(),
        .user_id = 7,
        .conn_id = 3,
        .strikes = 0,
        .ip = asio::ip::make_address("127.0.0.1"),
        .executor = env_.runtime().io().get_executor(),
    };
  }

  // Blocking on the future keeps the dispatcher, the context and the op string alive until the
  // coroutine has finished, so it may refer to them. An exception thrown by a handler comes out of
  // get() in the test.
  OpResult run(const Dispatcher& d, OpContext& ctx, std::string op, std::string payload) {
    return asio::co_spawn(env_.runtime().io(), dispatch_op(d, ctx, op, korvo::json::RawJson{std::move(payload)}),
                          asio::use_future)
        .get();
  }

  // Built anew for each test, and outlives the contexts made in the test body.
  test::GatewayEnv env_;
};

// What the echo operation last saw.
struct Seen {
  std::string payload;
  std::int64_t user_id = 0;
  std::uint64_t conn_id = 0;
};
// Global because handlers are registered as plain function pointers and cannot capture anything.
Seen g_seen;

// Records the text before parsing it, so the test can compare the exact characters as well as the
// parsed value.
asio::awaitable<OpResult> op_echo(OpContext& ctx, korvo::json::RawJson d) {
  g_seen = {d.text, ctx.user_id, ctx.conn_id};
  co_return json{{"echo", json::parse(d.text)}};
}

asio::awaitable<OpResult> op_denied(OpContext&, korvo::json::RawJson) { co_return std::unexpected(ApiError::permission_denied()); }

// Nothing is registered, so ping is answered by dispatch_op itself. The payload with its own t of
// 1 would fail the lower bound if it were echoed back.
TEST_F(Dispatch, PingAnswersTheTimeWhateverThePayload) {
  Dispatcher d;
  OpContext ctx = make_ctx();
  for (const char* payload : {"null", "[1,2]", "\"x\"", "{\"t\":1}"}) {
    const std::int64_t before = now_ms();
    OpResult r = run(d, ctx, "ping", payload);
    ASSERT_TRUE(r) << payload;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_GE((*r)["t"].get<std::int64_t>(), before);
    EXPECT_LE((*r)["t"].get<std::int64_t>(), now_ms());
  }
}

// The session writes the ping reply straight into its frame; it must be the frame that
// encode_reply makes of the answer dispatch_op gives.
TEST_F(Dispatch, PingReplyIsTheEncodedAnswerByteForByte) {
  Dispatcher d;
  OpContext ctx = make_ctx();
  const std::int64_t now = now_ms();
  // No id must become null and stay distinct from id 0; the last value is the largest 64-bit
  // number, which a signed conversion would spoil.
  for (std::optional<std::uint64_t> id : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                          std::optional<std::uint64_t>{7},
                                          std::optional<std::uint64_t>{18446744073709551615ull}}) {
    for (std::int64_t t : {std::int64_t{0}, std::int64_t{5}, now, std::int64_t{9'999'999'999'999}}) {
      EXPECT_EQ(*ping_reply(id, t), *encode_reply(id, json{{"t", t}})) << t;
    }
    OpResult answer = run(d, ctx, "ping", "null");
    ASSERT_TRUE(answer);
    // Read before the answer is moved into encode_reply below.
    const std::int64_t t = (*answer)["t"].get<std::int64_t>();
    EXPECT_EQ(*ping_reply(id, t), *encode_reply(id, std::move(answer)));
  }
  // Fixed text pins the format itself, since the comparisons above would still agree if both
  // encoders changed together. The keys stand in alphabetical order, as nlohmann::json sorts them.
  EXPECT_EQ(*ping_reply(12, 1765960000123), R"({"d":{"t":1765960000123},"ok":true,"re":12})");
  EXPECT_EQ(*ping_reply(std::nullopt, 1), R"({"d":{"t":1},"ok":true,"re":null})");
}

TEST_F(Dispatch, RegisteredOperationsGetThePayloadAndAnswerUnchanged) {
  Dispatcher d;
  d.add("echo.it", &op_echo).add("deny.it", &op_denied);
  OpContext ctx = make_ctx();
  OpResult r = run(d, ctx, "echo.it", R"({"a": [1, 2]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (json{{"echo", {{"a", {1, 2}}}}}));
  // The spaces after the colon and the comma would be lost if the payload were parsed and written
  // out again on the way.
  EXPECT_EQ(g_seen.payload, R"({"a": [1, 2]})") << "the payload text reaches the handler untouched";
  EXPECT_EQ(g_seen.user_id, 7);
  EXPECT_EQ(g_seen.conn_id, 3u);

  OpResult denied = run(d, ctx, "deny.it", "null");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), ApiError::permission_denied());
}

// Near misses of both ping and a registered name: other case, added spaces, one character less or
// more. The error repeats the name in full, even at 300 characters.
TEST_F(Dispatch, OtherNamesAreUnknownExactlyAsSent) {
  Dispatcher d;
  d.add("echo.it", &op_echo);
  OpContext ctx = make_ctx();
  const std::string long_name(300, 'x');
  for (const std::string& op : {std::string("Ping"), std::string("ping "), std::string(" ping"), std::string("ECHO.IT"),
                                std::string("echo.i"), std::string("echo.it."), std::string("auth"), std::string(""),
                                long_name}) {
    OpResult r = run(d, ctx, op, "null");
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
    EXPECT_EQ(r.error().msg, "Unbekannte Operation: " + op);
  }
}

// ping and auth are reserved although neither is in the table. The size of 1 at the end shows that
// a refused add leaves nothing behind.
TEST_F(Dispatch, TableRefusesReservedAndRepeatedNames) {
  Dispatcher d;
  d.add("echo.it", &op_echo);
  EXPECT_THROW(d.add("echo.it", &op_echo), std::logic_error);
  EXPECT_THROW(d.add("ping", &op_echo), std::logic_error);
  EXPECT_THROW(d.add("auth", &op_echo), std::logic_error);
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(build_operation_table()->find("auth"), nullptr);
}

TEST_F(Dispatch, MessageTokensComeFromTheMessageBucketOnly) {
  OpContext ctx = make_ctx();
  EXPECT_TRUE(ctx.take_message_token());
  EXPECT_TRUE(ctx.take_message_token());
  auto refused = ctx.take_message_token();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError(ErrorKind::RateLimited, "Zu viele Anfragen, bitte kurz warten"));
  // A refused message token adds no strike by itself, and the operations bucket stays at its full
  // 40.
  EXPECT_EQ(ctx.strikes, 0u);
  EXPECT_DOUBLE_EQ(ctx.ops_bucket.tokens(), 40.0);
}

TEST_F(Dispatch, AuditWritesItsRowInTheBackground) {
  {
    OpContext ctx = make_ctx();
    // Taken before the audit calls, so it is a lower bound for the stored ts.
    const std::int64_t before = now_ms();
    ctx.audit("channel.create", "channel:12", "allgemein");
    ctx.audit("server.update", "server", "");
    // The context goes at once; the rows are written all the same.
    ASSERT_TRUE(test::wait_until([&] { return env_.query_int("SELECT count(*) FROM audit_log") == 2; }));
    EXPECT_EQ(env_.query_int("SELECT count(*) FROM audit_log WHERE actor_id = 7 AND action = 'channel.create' AND "
                             "target = 'channel:12' AND detail = 'allgemein' AND ts >= " +
                             std::to_string(before)),
              1);
    // A NULL detail would not match the comparison with '', so this tells empty text from a
    // missing value.
    EXPECT_EQ(env_.query_int("SELECT count(*) FROM audit_log WHERE action = 'server.update' AND detail = ''"), 1)
        << "an empty detail is stored as empty text";
  }
}

TEST_F(Dispatch, AuditWithTheDatabaseClosedStillReturns) {
  OpContext ctx = make_ctx();
  env_.state()->db->close();
  ctx.audit("member.kick", "user:3", "");
  // Nothing to see but that the call came back and the task ends without effect; a
  // follow-up job on the closed database answers as closed.
  auto r = asio::co_spawn(env_.runtime().io(),
                          env_.state()->db->call([](db::Connection&) -> std::expected<int, ApiError> { return 1; }),
                          asio::use_future)
               .get();
  // The job would return 1 if it ran, so an error here shows that the closed database turned it
  // away.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Datenbank ist geschlossen");
}

}  // namespace
}  // namespace korvo::ws
