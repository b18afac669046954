#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "db/db_test_support.hpp"
#include "state/app_state.hpp"
#include "state/snapshot.hpp"
#include "store/snapshot.hpp"

namespace korvo {
namespace {

namespace asio = boost::asio;
using testing::run_async;

class SnapshotReload : public ::testing::Test {
 protected:
  void exec(const std::string& sql) {
    db_->locked([&](db::Connection* c) {
      c->exec(sql);
      return 0;
    });
  }
  static std::shared_ptr<const PermissionSnapshot> snapshot_with_role(std::int64_t role) {
    auto snap = std::make_shared<PermissionSnapshot>();
    snap->roles[role] = RolePerms{1, 1};
    return snap;
  }

  testing::TempDir dir_;
  std::shared_ptr<db::Db> db_ = db::Db::create(testing::open_at_version(dir_.path()));
  asio::thread_pool pool_{1};
  AppState state_{config::Config{}, dir_.path(), db_, ServerSettings{}, snapshot_with_role(99), "secret",
                  std::nullopt, pool_};
};

TEST_F(SnapshotReload, ReloadReplacesTheSnapshotWhole) {
  exec("INSERT INTO roles (id, name, permissions, position) VALUES (1, 'r', 7, 3)");
  auto before = state_.snapshot();
  ASSERT_TRUE(run_async(reload_permission_snapshot(state_)));
  auto after = state_.snapshot();
  EXPECT_NE(after, before);
  EXPECT_EQ(after->roles.size(), 1u);
  EXPECT_EQ(after->roles.at(1), (RolePerms{7, 3}));
  EXPECT_EQ(before->roles.count(99), 1u) << "a reader's old snapshot stays intact";
  EXPECT_EQ(state_.snapshot_generation(), 1u);
}

TEST_F(SnapshotReload, AFailedLoadKeepsTheSnapshot) {
  const auto before = state_.snapshot();
  exec("DROP TABLE dm_members");
  auto failed = run_async(reload_permission_snapshot(state_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ApiError::internal());
  EXPECT_EQ(state_.snapshot(), before);

  db_->close();
  auto closed = run_async(reload_permission_snapshot(state_));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ApiError(ErrorKind::Internal, "Datenbank ist geschlossen"));
  EXPECT_EQ(state_.snapshot(), before);
}

TEST_F(SnapshotReload, OnlyALaterGenerationIsInstalled) {
  const auto older = snapshot_with_role(1);
  const auto newer = snapshot_with_role(2);
  const auto g1 = state_.next_snapshot_generation();
  const auto g2 = state_.next_snapshot_generation();
  EXPECT_TRUE(state_.install_snapshot(newer, g2));
  EXPECT_FALSE(state_.install_snapshot(older, g1));
  EXPECT_FALSE(state_.install_snapshot(older, g2));
  EXPECT_EQ(state_.snapshot(), newer);

  // A snapshot set outright wins over every load numbered before it.
  const auto g3 = state_.next_snapshot_generation();
  const auto set = snapshot_with_role(3);
  state_.set_snapshot(set);
  EXPECT_FALSE(state_.install_snapshot(older, g3));
  EXPECT_EQ(state_.snapshot(), set);
}

// Two reloads whose callers resume in the opposite order of their loads: the caller of
// the earlier load comes back last and must not put its older snapshot back.
TEST_F(SnapshotReload, AnOlderLoadNeverReplacesANewerOne) {
  asio::io_context first_caller;
  asio::io_context second_caller;

  auto first = asio::co_spawn(first_caller, reload_permission_snapshot(state_), asio::use_future);
  first_caller.poll();  // hands the first load to the database thread, which runs it before anything later

  auto second = asio::co_spawn(
      second_caller,
      [this]() -> asio::awaitable<std::expected<void, ApiError>> {
        // A role created after the first load and before the second.
        auto created = co_await db_->call([](db::Connection& c) -> std::expected<void, ApiError> {
          c.exec("INSERT INTO roles (id, name, permissions, position) VALUES (5, 'neu', 1, 1)");
          return {};
        });
        if (!created) co_return created;
        co_return co_await reload_permission_snapshot(state_);
      },
      asio::use_future);
  second_caller.run();
  ASSERT_TRUE(second.get());
  EXPECT_EQ(state_.snapshot()->roles.count(5), 1u);
  const auto generation = state_.snapshot_generation();

  first_caller.run();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(state_.snapshot()->roles.count(5), 1u) << "the first load saw no role 5";
  EXPECT_EQ(state_.snapshot_generation(), generation);
}

// A registration puts its member on top of the snapshot in place instead of reloading. A
// load numbered before the join did not see the member, so the member stays on top of it;
// a load numbered after it saw the member (or its removal) and is taken as it is.
TEST_F(SnapshotReload, AJoinedMemberStaysAcrossOlderLoadsAndYieldsToNewerOnes) {
  auto roles_of = [&](std::int64_t user) -> std::vector<std::int64_t> {
    const auto snap = state_.snapshot();
    const auto* roles = snap->user_roles.find(user);
    return roles ? *roles : std::vector<std::int64_t>{};
  };
  const auto load_before = state_.next_snapshot_generation();
  const auto join = state_.next_snapshot_generation();
  const auto load_after = state_.next_snapshot_generation();

  const auto base = state_.snapshot();
  EXPECT_FALSE(state_.add_joined_member(7, {1, 2}, join));
  EXPECT_EQ(roles_of(7), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(state_.snapshot()->roles.count(99), 1u) << "the rest of the snapshot stays";
  EXPECT_EQ(base->user_roles.find(7), nullptr) << "a reader's old snapshot stays intact";
  EXPECT_EQ(state_.snapshot_generation(), join);

  // The load that read the database before the registration committed comes in late.
  EXPECT_TRUE(state_.install_snapshot(snapshot_with_role(4), load_before));
  EXPECT_EQ(state_.snapshot()->roles.count(4), 1u);
  EXPECT_EQ(roles_of(7), (std::vector<std::int64_t>{1, 2}));
  EXPECT_GT(state_.snapshot_generation(), join) << "a changed snapshot never keeps its number";

  // A load numbered after the join is the truth, even one without the member (say, banned
  // right after registering).
  EXPECT_TRUE(state_.install_snapshot(snapshot_with_role(5), load_after));
  EXPECT_TRUE(roles_of(7).empty());
  // A join numbered before the load in place was in that load already.
  EXPECT_FALSE(state_.add_joined_member(8, {1}, join));
  EXPECT_TRUE(roles_of(8).empty());

  // After enough joins since the last load, the registration is told to reload.
  for (std::size_t i = 1; i <= AppState::kJoinedBeforeReload; ++i) {
    const bool due = state_.add_joined_member(static_cast<std::int64_t>(100 + i), {1}, state_.next_snapshot_generation());
    EXPECT_EQ(due, i == AppState::kJoinedBeforeReload) << i;
  }
  ASSERT_TRUE(run_async(reload_permission_snapshot(state_)));
  EXPECT_EQ(state_.snapshot()->user_roles.joined_count(), 0u);
  EXPECT_FALSE(state_.add_joined_member(500, {1}, state_.next_snapshot_generation()));
}

}  // namespace
}  // namespace korvo
