// The connection registry: ids, counts, presence, every kind of send, closing, and the
// registry under concurrent use.
#include "hub/hub.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/log/log.hpp"
#include "base/log/log_test_support.hpp"
#include "store/snapshot.hpp"

namespace korvo::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Frame frame_of(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TokenHash hash_of(std::uint8_t fill) {
  TokenHash h{};
  h.fill(fill);
  return h;
}

// What a session keeps of its connection: the writer's end of the outbox and the signal.
struct Conn {
  std::uint64_t id = 0;
  bool first = false;
  OutboxReceiver rx;
  std::shared_ptr<CloseSignal> signal;

  // Everything queued so far: frame texts, close items as "close <code> <reason>".
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto item = rx.try_receive()) {
      if (const Frame* f = item->frame()) {
        out.push_back(**f);
      } else {
        const CloseRequest* c = item->close_request();
        out.push_back("close " + std::to_string(c->code) + " " + c->reason);
      }
    }
    return out;
  }
};

Conn connect(Hub& hub, std::int64_t user, const char* addr = "10.0.0.1", std::string_view pref = "online",
             TokenHash token = hash_of(1)) {
  Conn c;
  auto [tx, rx] = make_outbox();
  c.rx = std::move(rx);
  c.signal = std::make_shared<CloseSignal>();
  // The session's own sender is not needed here; the Hub's copy keeps the outbox open.
  const Registration r = hub.register_connection(user, token, ip(addr), std::move(tx), c.signal, pref);
  c.id = r.conn_id;
  c.first = r.first_connection;
  return c;
}

void fill_outbox(Hub& hub, Conn& c) {
  for (std::size_t i = 0; i < kOutboxCapacity; ++i) ASSERT_TRUE(hub.send_to_connection(c.id, frame_of("filler")));
  ASSERT_EQ(c.rx.size(), kOutboxCapacity);
  ASSERT_FALSE(c.signal->raised());
}

using Texts = std::vector<std::string>;

TEST(HubRegistry, IdsStartAtOneRiseAndAreNeverReused) {
  Hub hub;
  auto a = connect(hub, 7);
  auto b = connect(hub, 8);
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(b.id, 2u);
  ASSERT_EQ(hub.unregister_connection(b.id), Unregistered::LastConnection);
  ASSERT_EQ(hub.unregister_connection(a.id), Unregistered::LastConnection);
  EXPECT_EQ(connect(hub, 7).id, 3u);

  Hub next_start;
  EXPECT_EQ(connect(next_start, 7).id, 1u);
}

TEST(HubRegistry, ConcurrentRegistrationsGetDistinctIds) {
  Hub hub;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<Conn>> conns(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&hub, &mine = conns[t], t] {
      for (int i = 0; i < kEach; ++i) mine.push_back(connect(hub, t));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> ids;
  for (auto& list : conns)
    for (auto& c : list) ids.insert(c.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(hub.connection_count(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(HubRegistry, RegistrationsWithinLimitsHoldThemUnderConcurrentSignIns) {
  struct Case {
    const char* what;
    ConnectionLimits limits;
    std::uint64_t admitted;
    RegistrationRefused refusal;
  };
  const std::vector<Case> cases = {
      {"per address", {.total = 1000, .per_address = 5}, 5, RegistrationRefused::AddressFull},
      {"total", {.total = 7, .per_address = std::nullopt}, 7, RegistrationRefused::ServerFull},
      {"total before per address", {.total = 3, .per_address = 3}, 3, RegistrationRefused::ServerFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Hub hub;
    constexpr int kThreads = 8, kEach = 25;
    std::atomic<int> go{0};
    std::vector<std::vector<OutboxReceiver>> kept(kThreads);
    std::vector<std::vector<RegistrationRefused>> refused(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.fetch_add(1);
        while (go.load() < kThreads) {
        }
        for (int i = 0; i < kEach; ++i) {
          auto [tx, rx] = make_outbox();
          auto r = hub.register_within(c.limits, t * 100 + i, hash_of(1), ip("10.0.0.9"), std::move(tx),
                                       std::make_shared<CloseSignal>(), "online");
          if (r) {
            kept[t].push_back(std::move(rx));
          } else {
            refused[t].push_back(r.error());
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(hub.connection_count(), c.admitted);
    EXPECT_EQ(hub.address_count(ip("10.0.0.9")), c.admitted);
    std::size_t refusals = 0;
    for (const auto& list : refused) {
      for (auto r : list) EXPECT_EQ(r, c.refusal);
      refusals += list.size();
    }
    EXPECT_EQ(refusals, kThreads * kEach - c.admitted);
  }
  // Another address is not held to the first one's count; a connection that leaves makes room.
  Hub hub;
  const ConnectionLimits limits{.total = 10, .per_address = 1};
  auto [tx1, rx1] = make_outbox();
  auto first = hub.register_within(limits, 1, hash_of(1), ip("10.0.0.1"), tx1, std::make_shared<CloseSignal>(), "online");
  ASSERT_TRUE(first);
  auto [tx2, rx2] = make_outbox();
  EXPECT_FALSE(hub.register_within(limits, 2, hash_of(1), ip("10.0.0.1"), tx2, std::make_shared<CloseSignal>(), "online"));
  EXPECT_TRUE(hub.register_within(limits, 2, hash_of(1), ip("10.0.0.2"), tx2, std::make_shared<CloseSignal>(), "online"));
  hub.unregister_connection(first->conn_id);
  EXPECT_TRUE(hub.register_within(limits, 3, hash_of(1), ip("10.0.0.1"), tx2, std::make_shared<CloseSignal>(), "online"));
}

TEST(HubRegistry, UnregisterAnswersAndKeepsTheMapsInStep) {
  Hub hub;
  auto a1 = connect(hub, 7, "10.0.0.1");
  auto a2 = connect(hub, 7, "10.0.0.1");
  auto a3 = connect(hub, 7, "2001:db8::1");
  auto b = connect(hub, 8, "10.0.0.1");
  EXPECT_TRUE(a1.first);
  EXPECT_FALSE(a2.first);
  EXPECT_FALSE(a3.first);
  EXPECT_TRUE(b.first);
  EXPECT_EQ(hub.connection_count(), 4u);
  EXPECT_EQ(hub.address_count(ip("10.0.0.1")), 3u);
  EXPECT_EQ(hub.address_count(ip("2001:db8::1")), 1u);
  EXPECT_EQ(hub.address_count(ip("10.9.9.9")), 0u);
  auto online = hub.online_user_ids();
  std::sort(online.begin(), online.end());
  EXPECT_EQ(online, (std::vector<std::int64_t>{7, 8}));

  // Removing from the middle keeps the others in registration order.
  EXPECT_EQ(hub.unregister_connection(a2.id), Unregistered::MoreRemain);
  EXPECT_EQ(hub.connection_ids_of(7), (std::vector<std::uint64_t>{a1.id, a3.id}));
  EXPECT_EQ(hub.unregister_connection(a2.id), Unregistered::NotRegistered);
  EXPECT_EQ(hub.connection_count(), 3u);
  EXPECT_EQ(hub.address_count(ip("10.0.0.1")), 2u);

  EXPECT_EQ(hub.unregister_connection(a1.id), Unregistered::MoreRemain);
  EXPECT_EQ(hub.unregister_connection(a3.id), Unregistered::LastConnection);
  EXPECT_EQ(hub.address_count(ip("2001:db8::1")), 0u);
  EXPECT_EQ(hub.online_user_ids(), std::vector<std::int64_t>{8});
  EXPECT_TRUE(hub.connection_ids_of(7).empty());
  EXPECT_EQ(hub.unregister_connection(b.id), Unregistered::LastConnection);
  EXPECT_EQ(hub.address_count(ip("10.0.0.1")), 0u);
  EXPECT_EQ(hub.connection_count(), 0u);
  EXPECT_EQ(hub.unregister_connection(999), Unregistered::NotRegistered);
}

TEST(HubRegistry, UnregisteringDropsTheHubsSenderSoTheWriterSeesTheEnd) {
  Hub hub;
  auto c = connect(hub, 7);
  hub.send_to_user(7, frame_of("last words"));
  EXPECT_FALSE(c.rx.finished());
  hub.unregister_connection(c.id);
  EXPECT_EQ(c.drain(), Texts{"last words"});
  EXPECT_TRUE(c.rx.finished());
}

TEST(HubPresence, StoredPreferenceAsOthersSeeIt) {
  struct Case {
    const char* stored;
    const char* seen;
  };
  const Case cases[] = {
      {"online", "online"}, {"idle", "idle"},    {"dnd", "dnd"},         {"invisible", "offline"},
      {"away", "online"},   {"DND", "online"},   {"Invisible", "online"}, {"", "online"},
  };
  for (const auto& c : cases) {
    Hub hub;
    auto conn = connect(hub, 7, "10.0.0.1", c.stored);
    EXPECT_EQ(hub.presence_of(7), c.seen) << "stored " << c.stored;
    hub.unregister_connection(conn.id);
    EXPECT_EQ(hub.presence_of(7), "offline") << "stored " << c.stored;
  }
}

TEST(HubPresence, FollowsTheFirstAndLastConnection) {
  Hub hub;
  EXPECT_EQ(hub.presence_of(7), "offline");
  EXPECT_FALSE(hub.set_presence(7, "idle")) << "no entry for a user who is not connected";
  auto first = connect(hub, 7, "10.0.0.1", "dnd");
  EXPECT_EQ(hub.presence_of(7), "dnd") << "the stored preference, not the refused set";

  ASSERT_TRUE(hub.set_presence(7, "idle"));
  EXPECT_EQ(hub.presence_of(7), "idle");
  auto second = connect(hub, 7, "10.0.0.1", "online");
  EXPECT_EQ(hub.presence_of(7), "idle") << "a second connection keeps the current presence";

  hub.unregister_connection(first.id);
  EXPECT_EQ(hub.presence_of(7), "idle");
  hub.unregister_connection(second.id);
  EXPECT_EQ(hub.presence_of(7), "offline");
  EXPECT_FALSE(hub.set_presence(7, "online"));

  auto again = connect(hub, 7, "10.0.0.1", "invisible");
  EXPECT_EQ(hub.presence_of(7), "offline") << "a reconnect starts again from the stored preference";
}

// Users 1 (two connections), 2 and 3 (one each).
class HubSends : public ::testing::Test {
 protected:
  Hub hub;
  Conn a1 = connect(hub, 1);
  Conn b = connect(hub, 2);
  Conn a2 = connect(hub, 1);
  Conn c = connect(hub, 3);

  std::map<std::string, Texts> received() {
    return {{"a1", a1.drain()}, {"a2", a2.drain()}, {"b", b.drain()}, {"c", c.drain()}};
  }
};

TEST_F(HubSends, EachSendReachesExactlyItsReceivers) {
  struct Case {
    const char* name;
    std::function<void(Hub&, const Frame&)> send;
    std::set<std::string> receivers;
  };
  const std::uint64_t a1_id = a1.id, a2_id = a2.id, b_id = b.id;
  const Case cases[] = {
      {"to user", [](Hub& h, const Frame& f) { h.send_to_user(1, f); }, {"a1", "a2"}},
      {"to unknown user", [](Hub& h, const Frame& f) { h.send_to_user(99, f); }, {}},
      {"to user except one", [=](Hub& h, const Frame& f) { h.send_to_user_except(1, a1_id, f); }, {"a2"}},
      {"except the only one", [=](Hub& h, const Frame& f) { h.send_to_user_except(2, b_id, f); }, {}},
      {"except another user's", [=](Hub& h, const Frame& f) { h.send_to_user_except(1, b_id, f); }, {"a1", "a2"}},
      {"to one connection", [=](Hub& h, const Frame& f) { EXPECT_TRUE(h.send_to_connection(a2_id, f)); }, {"a2"}},
      {"to unknown connection", [](Hub& h, const Frame& f) { EXPECT_FALSE(h.send_to_connection(999, f)); }, {}},
      {"to everyone", [](Hub& h, const Frame& f) { h.broadcast_all(f); }, {"a1", "a2", "b", "c"}},
      {"to users 2 and 3", [](Hub& h, const Frame& f) { h.send_to_users_where([](std::int64_t u) { return u != 1; }, f); },
       {"b", "c"}},
  };
  for (const auto& cs : cases) {
    cs.send(hub, frame_of(cs.name));
    for (const auto& [conn, texts] : received()) {
      const Texts expected = cs.receivers.contains(conn) ? Texts{cs.name} : Texts{};
      EXPECT_EQ(texts, expected) << cs.name << " -> " << conn;
    }
  }
}

// A connection that left is skipped by every send that reaches its user, while the user's
// other connections, and one that came after it, still get each frame once.
TEST_F(HubSends, AConnectionThatLeftIsSkippedByEverySendToItsUser) {
  ASSERT_EQ(hub.unregister_connection(a1.id), Unregistered::MoreRemain);
  EXPECT_TRUE(a1.rx.finished());
  Conn a3 = connect(hub, 1);
  const std::uint64_t b_id = b.id;
  const std::pair<const char*, std::function<void(Hub&, const Frame&)>> sends[] = {
      {"to user", [](Hub& h, const Frame& f) { h.send_to_user(1, f); }},
      {"to user except another's", [=](Hub& h, const Frame& f) { h.send_to_user_except(1, b_id, f); }},
      {"to everyone", [](Hub& h, const Frame& f) { h.broadcast_all(f); }},
      {"to users where", [](Hub& h, const Frame& f) { h.send_to_users_where([](std::int64_t u) { return u == 1; }, f); }},
      {"to a small audience", [](Hub& h, const Frame& f) { h.send_to_audience(std::vector<std::int64_t>{1}, std::nullopt, f); }},
      {"to a large audience",
       [](Hub& h, const Frame& f) { h.send_to_audience(std::vector<std::int64_t>{1, 10, 11, 12, 13}, std::nullopt, f); }},
  };
  for (const auto& [name, send] : sends) {
    send(hub, frame_of(name));
    EXPECT_EQ(a1.drain(), Texts{}) << name;
    EXPECT_EQ(a2.drain(), Texts{name}) << name;
    EXPECT_EQ(a3.drain(), Texts{name}) << name;
    (void)b.drain();
    (void)c.drain();
  }
  EXPECT_EQ(hub.connection_ids_of(1), (std::vector<std::uint64_t>{a2.id, a3.id}));
  hub.disconnect_user(1, "kicked");
  EXPECT_EQ(a2.drain(), Texts{"close 4003 kicked"});
  EXPECT_EQ(a3.drain(), Texts{"close 4003 kicked"});
}

TEST_F(HubSends, OneEncodingIsSharedByEveryReceiver) {
  auto frame = frame_of("{\"ev\":\"server.updated\",\"d\":{}}");
  hub.broadcast_all(frame);
  EXPECT_EQ(frame.use_count(), 5) << "one reference per queued item, no copies";
  for (Conn* conn : {&a1, &a2, &b, &c}) {
    auto item = conn->rx.try_receive();
    ASSERT_TRUE(item && item->frame());
    EXPECT_EQ(item->frame()->get(), frame.get());
  }
}

// A presence broadcast wakes every parked writer like any other send, and each presence keeps
// its place among the frames queued around it.
TEST_F(HubSends, PresenceFramesWakeParkedWritersLikeAnyOtherSend) {
  auto wakes = std::make_shared<std::map<std::string, int>>();
  for (const auto& [name, conn] : {std::pair<std::string, Conn*>{"a1", &a1}, {"a2", &a2}, {"b", &b}, {"c", &c}}) {
    conn->rx.set_waker([wakes, name] { ++(*wakes)[name]; });
    ASSERT_EQ(conn->rx.park(), Park::Parked);
  }
  hub.broadcast_presence_frame(2, [](std::string_view presence) { return frame_of("presence " + std::string(presence)); });
  EXPECT_EQ(*wakes, (std::map<std::string, int>{{"a1", 1}, {"a2", 1}, {"b", 1}, {"c", 1}}));
  hub.send_to_user(1, frame_of("event"));
  hub.broadcast_presence_frame(3, [](std::string_view presence) { return frame_of("presence " + std::string(presence)); });
  for (Conn* conn : {&a1, &a2, &b, &c}) EXPECT_EQ(conn->rx.park(), Park::Ready);
  EXPECT_EQ(received(), (std::map<std::string, Texts>{{"a1", {"presence online", "event", "presence online"}},
                                                       {"a2", {"presence online", "event", "presence online"}},
                                                       {"b", {"presence online", "presence online"}},
                                                       {"c", {"presence online", "presence online"}}}));
}

TEST_F(HubSends, AudienceSendsReachTheOnlineMembersOfTheAudienceOnly) {
  // Users 1 (two connections), 2 and 3 are online. An audience lists users in ascending
  // order; offline members of it are skipped, and so is the user left out.
  std::vector<std::int64_t> many;  // larger than the online set: the registry is walked instead
  for (std::int64_t u = 3; u <= 200; ++u) many.push_back(u);
  many.insert(many.begin(), 1);
  struct Case {
    const char* name;
    std::vector<std::int64_t> users;
    std::optional<std::int64_t> skip;
    std::set<std::string> receivers;
  };
  const Case cases[] = {
      {"viewers 1 and 3", {1, 3}, std::nullopt, {"a1", "a2", "c"}},
      {"viewer 2 and offline ones", {2, 50, 51}, std::nullopt, {"b"}},
      {"nobody", {}, std::nullopt, {}},
      {"a direct message", {1, 2}, std::nullopt, {"a1", "a2", "b"}},
      {"all but the typist", {1, 2, 3}, 2, {"a1", "a2", "c"}},
      {"a large audience", many, std::nullopt, {"a1", "a2", "c"}},
      {"a large audience but the typist", many, 1, {"c"}},
  };
  for (const auto& cs : cases) {
    hub.send_to_audience(cs.users, cs.skip, frame_of(cs.name));
    for (const auto& [conn, texts] : received()) {
      const Texts expected = cs.receivers.contains(conn) ? Texts{cs.name} : Texts{};
      EXPECT_EQ(texts, expected) << cs.name << " -> " << conn;
    }
  }
}

TEST_F(HubSends, AFullOutboxLosesTheFrameForThatClientOnlyAndSignalsItToClose) {
  fill_outbox(hub, a1);
  hub.send_to_user(1, frame_of("event"));
  EXPECT_TRUE(a1.signal->raised());
  EXPECT_FALSE(a2.signal->raised());
  EXPECT_EQ(a2.drain(), Texts{"event"});

  hub.broadcast_all(frame_of("another"));
  auto got = a1.drain();
  ASSERT_EQ(got.size(), kOutboxCapacity) << "nothing beyond the bound, and no close item: there is no room for one";
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](const std::string& t) { return t == "filler"; }));
  EXPECT_EQ(b.drain(), Texts{"another"});
  EXPECT_FALSE(b.signal->raised());
}

TEST_F(HubSends, ADroppableFrameSkipsAConnectionTooFarBehindAndClosesNothing) {
  const Depth limit{3, 1u << 20};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(hub.send_to_connection(a1.id, frame_of("backlog")));
  DroppableSent sent = hub.send_to_user_unless_deep(1, frame_of("signal"), limit);
  EXPECT_EQ(sent.queued, 1u);
  EXPECT_EQ(sent.deep, 1u);
  EXPECT_EQ(a1.drain(), (Texts{"backlog", "backlog", "backlog"}));
  EXPECT_EQ(a2.drain(), Texts{"signal"});
  EXPECT_FALSE(a1.signal->raised());

  // Even at the capacity, a droppable frame closes nothing.
  fill_outbox(hub, b);
  sent = hub.send_to_user_unless_deep(2, frame_of("signal"));
  EXPECT_EQ(sent.queued, 0u);
  EXPECT_EQ(sent.deep, 1u);
  EXPECT_FALSE(b.signal->raised());
  EXPECT_EQ(b.drain().size(), kOutboxCapacity);

  sent = hub.send_to_user_unless_deep(99, frame_of("signal"));
  EXPECT_EQ(sent.queued + sent.deep, 0u);
}

TEST_F(HubSends, DisconnectUserClosesEveryConnectionOfThatUser) {
  hub.send_to_user(1, frame_of("before"));
  hub.disconnect_user(1, "kicked");
  EXPECT_EQ(a1.drain(), (Texts{"before", "close 4003 kicked"}));
  EXPECT_EQ(a2.drain(), (Texts{"before", "close 4003 kicked"}));
  EXPECT_TRUE(a1.signal->raised());
  EXPECT_TRUE(a2.signal->raised());
  EXPECT_TRUE(b.drain().empty());
  EXPECT_FALSE(b.signal->raised());
  EXPECT_EQ(hub.connection_count(), 4u) << "connections stay registered until their sessions end";

  hub.close_user(3, 4001, "session revoked");
  EXPECT_EQ(c.drain(), Texts{"close 4001 session revoked"});
  hub.disconnect_user(99, "banned");  // nobody: nothing happens
}

TEST_F(HubSends, DisconnectingAUserWithAFullOutboxStillEndsTheSession) {
  fill_outbox(hub, b);
  hub.disconnect_user(2, "banned");
  EXPECT_TRUE(b.signal->raised());
  auto got = b.drain();
  EXPECT_EQ(got.size(), kOutboxCapacity);
  EXPECT_NE(got.back(), "close 4003 banned");
}

TEST_F(HubSends, CloseSessionReachesOnlyTheConnectionsOfThatSession) {
  Hub h;
  auto phone = connect(h, 1, "10.0.0.1", "online", hash_of(0xAA));
  auto laptop = connect(h, 1, "10.0.0.2", "online", hash_of(0xBB));
  auto phone_again = connect(h, 1, "10.0.0.3", "online", hash_of(0xAA));
  EXPECT_EQ(h.close_session(hash_of(0xAA), 4001, "session revoked"), 2u);
  EXPECT_EQ(phone.drain(), Texts{"close 4001 session revoked"});
  EXPECT_EQ(phone_again.drain(), Texts{"close 4001 session revoked"});
  EXPECT_TRUE(phone.signal->raised() && phone_again.signal->raised());
  EXPECT_TRUE(laptop.drain().empty());
  EXPECT_FALSE(laptop.signal->raised());
  EXPECT_EQ(h.close_session(hash_of(0xCC), 4001, "session revoked"), 0u);
}

TEST_F(HubSends, ShutdownCloseRequestsRaiseNoSignalAndSkipFullOutboxes) {
  fill_outbox(hub, c);
  hub.request_close_all(1012, "Server wird neu gestartet");
  for (Conn* conn : {&a1, &a2, &b}) {
    EXPECT_EQ(conn->drain(), Texts{"close 1012 Server wird neu gestartet"});
    EXPECT_FALSE(conn->signal->raised());
  }
  EXPECT_EQ(c.drain().back(), "filler");
  EXPECT_FALSE(c.signal->raised()) << "a full outbox is skipped, not closed";
}

TEST_F(HubSends, WithConnectionSeesTheHandleUnderTheLock) {
  Hub h;
  auto conn = connect(h, 42, "192.0.2.7", "online", hash_of(0x11));
  bool seen = false;
  EXPECT_TRUE(h.with_connection(conn.id, [&](const ConnectionHandle& handle) {
    seen = true;
    EXPECT_EQ(handle.user_id(), 42);
    EXPECT_EQ(handle.addr(), ip("192.0.2.7"));
    EXPECT_EQ(handle.token_hash(), hash_of(0x11));
    EXPECT_EQ(handle.close_signal(), conn.signal);
    EXPECT_EQ(handle.send(frame_of("direct")), PushResult::Queued);
  }));
  EXPECT_TRUE(seen);
  EXPECT_EQ(conn.drain(), Texts{"direct"});
  EXPECT_FALSE(h.with_connection(999, [](const ConnectionHandle&) { FAIL(); }));
}

// The warning about a full outbox goes through the real logging pipeline, which is set up
// once per process: run in a forked child and read back what it captured.
TEST(HubLogging, AFullOutboxIsReportedOncePerConnection) {
  log::testing::TempDir dir;
  const auto capture = dir.path() / "capture.txt";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    ::unsetenv("KORVO_LOG");
    auto guard = log::init_logging(dir.path() / "logs", "warn", 3);
    Hub hub;
    auto slow = connect(hub, 42);
    auto other_slow = connect(hub, 43);
    auto fine = connect(hub, 44);
    for (std::size_t i = 0; i < kOutboxCapacity + 20; ++i) {
      hub.broadcast_all(frame_of("x"));
      (void)fine.drain();  // a client that keeps up
    }
    hub.request_close_all(1012, "Server wird neu gestartet");  // silent even where full
    hub.disconnect_user(42, "kicked");                          // not a send: no warning either
    std::string dump;
    for (const auto& r : log::LogBuffer::instance().snapshot()) dump += r.level + "|" + r.target + "|" + r.message + "\n";
    log::testing::write_text(capture, dump);
    ::_exit(slow.signal->raised() && other_slow.signal->raised() && !fine.signal->raised() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto lines = log::testing::read_lines(capture);
  std::vector<std::string> warnings;
  for (const auto& l : lines) {
    if (l.find("connection outbox full, disconnecting slow client") != std::string::npos) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(warnings[0].rfind("WARN|quill_server::hub|", 0), 0u) << warnings[0];
  const bool users_42_and_43 = (warnings[0].find("42") != std::string::npos && warnings[1].find("43") != std::string::npos) ||
                               (warnings[0].find("43") != std::string::npos && warnings[1].find("42") != std::string::npos);
  EXPECT_TRUE(users_42_and_43) << ::testing::PrintToString(warnings);
}

// Several threads broadcast while writers drain on their strands and other connections come
// and go: every stable connection gets every frame, each sender's frames in order.
TEST(HubConcurrency, BroadcastsRegistrationsAndWritersRunTogether) {
  constexpr int kStable = 6, kBroadcasters = 4, kPerBroadcaster = 100, kChurners = 2, kChurn = 300;
  static_assert(kBroadcasters * kPerBroadcaster < static_cast<int>(kOutboxCapacity));
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { ctx.run(); });

  Hub hub;
  std::vector<std::shared_ptr<CloseSignal>> signals;
  std::vector<std::future<std::vector<std::string>>> writers;
  for (int i = 0; i < kStable; ++i) {
    auto [tx, rx] = make_outbox();
    signals.push_back(std::make_shared<CloseSignal>());
    hub.register_connection(i % 3, hash_of(1), ip("10.0.0.1"), std::move(tx), signals.back(), "online");
    writers.push_back(asio::co_spawn(
        asio::make_strand(ctx),
        [rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> got;
          for (;;) {
            auto [ec, item] = co_await rx.async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return got;
            got.push_back(**item.frame());
          }
        },
        asio::use_future));
  }

  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kBroadcasters; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerBroadcaster; ++i) {
        auto frame = frame_of(std::to_string(t) + ":" + std::to_string(i));
        if (i % 2 == 0) {
          hub.broadcast_all(frame);
        } else {
          for (int u = 0; u < 3; ++u) hub.send_to_user(u, frame);
        }
      }
    });
  }
  for (int t = 0; t < kChurners; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kChurn; ++i) {
        auto c = connect(hub, 100 + t, "10.0.0.2");
        (void)hub.presence_of(100 + t);
        (void)hub.address_count(ip("10.0.0.2"));
        hub.unregister_connection(c.id);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();

  EXPECT_EQ(hub.connection_count(), static_cast<std::uint64_t>(kStable));
  EXPECT_EQ(hub.address_count(ip("10.0.0.2")), 0u);
  auto online = hub.online_user_ids();
  std::sort(online.begin(), online.end());
  EXPECT_EQ(online, (std::vector<std::int64_t>{0, 1, 2}));

  // Unregistering drops the last sender of each outbox, which ends its writer.
  for (std::uint64_t id = 1; id <= kStable; ++id) EXPECT_NE(hub.unregister_connection(id), Unregistered::NotRegistered);
  for (int i = 0; i < kStable; ++i) {
    ASSERT_EQ(writers[i].wait_for(30s), std::future_status::ready);
    auto got = writers[i].get();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kBroadcasters * kPerBroadcaster)) << "connection " << i;
    std::vector<int> next(kBroadcasters, 0);
    for (const auto& text : got) {
      const int t = std::stoi(text.substr(0, text.find(':')));
      EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[t]++) << "connection " << i;
    }
    EXPECT_FALSE(signals[i]->raised());
  }
  work.reset();
  for (auto& r : runners) r.join();
}

}  // namespace
}  // namespace korvo::hub
