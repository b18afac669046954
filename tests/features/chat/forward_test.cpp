// Forwarding: the copy and its first author, files copied under new ids, the gates in their
// order with what each leaves behind, the uploads switch and quota, and a full volume.
#include "features/chat/forward.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "features/chat/chat_ops_fixture.hpp"

// POSIX leaves it to the program to declare this variable. The child process started further down
// gets its environment from it.
extern char** environ;

namespace korvo::chat::test {
namespace {

namespace fs = std::filesystem;
using Outcome = std::pair<std::string, std::string>;

// Both ids have the 32 lower-case hexadecimal characters that an upload's name must have. They
// differ in the last digit only, so kFileA sorts before kFileB, as the comparisons with
// upload_names() need.
const std::string kFileA = "0123456789abcdef0123456789abcdea";
const std::string kFileB = "0123456789abcdef0123456789abcdeb";

// Reads a whole file byte for byte. A file that cannot be opened gives an empty string, not an
// error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts each test with two messages by bob, one that adds files to the forward and one that does
// not, so a test can choose whether the file rules come into play. The contents are 10 and 12
// bytes long, and the quota test counts on that sum of 22.
class Forward : public ChatOps {
 protected:
  // Message 1 by bob in general with two files; message 2 by bob in general, text only.
  void SetUp() override {
    add_message(1, kGeneral, kBob, "mit Anhang");
    add_file(kFileA, kGeneral, kBob, 1, "first file", "a.txt", 1);
    add_file(kFileB, kGeneral, kBob, 1, "second file!", "b.txt", 2);
    add_message(2, kGeneral, kBob, "qce1.ENCRYPTED-PAYLOAD");
  }
  // Lists whatever lies in the uploads folder, so a temporary or half-written copy would show up
  // too. The names are sorted because a directory is read in no particular order.
  std::vector<std::string> upload_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path() / "uploads")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::int64_t message_count() { return query_int("SELECT count(*) FROM messages"); }
};

TEST_F(Forward, TheCopyKeepsTheFirstAuthorAndTheTextOnly) {
  // The source is given a pin, a reply, a reaction and a mention, so that their absence from the
  // copy means something.
  exec("UPDATE messages SET pinned_at = 5, reply_to = 1 WHERE id = 2;"
       "INSERT INTO reactions (message_id, user_id, emoji, created_at) VALUES (2, 1, 'é', 1);"
       "INSERT INTO mentions (message_id, user_id, channel_id) VALUES (2, 1, 10)");
  auto bob = connect(kBob);
  auto outsider = connect(kOutsider);

  auto first = run(&op_message_forward, kAlice, {{"message_id", 2}, {"channel_id", kGeneral}});
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ((*first)["author_id"], kAlice);
  EXPECT_EQ((*first)["forwarded_from"], kBob);
  EXPECT_EQ((*first)["content"], "qce1.ENCRYPTED-PAYLOAD");
  EXPECT_EQ((*first)["channel_id"], kGeneral) << "forwarding within the same channel is allowed";
  // The lists are present but empty, the single values below are present but null, and the poll
  // member is missing altogether. Clients see these as three different things.
  for (const char* empty : {"reactions", "mentions", "attachments"}) EXPECT_TRUE((*first)[empty].empty()) << empty;
  for (const char* none : {"pinned_at", "reply_to", "reply_preview", "edited_at"}) EXPECT_TRUE((*first)[none].is_null()) << none;
  EXPECT_FALSE(first->contains("poll"));

  const auto frames = bob.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], json({{"ev", "message.created"}, {"d", {{"message", *first}, {"nonce", nullptr}}}}));
  EXPECT_TRUE(outsider.frames().empty());

  // Forwarded on by a third member, the copy still names bob.
  auto second = run(&op_message_forward, kCarol, {{"message_id", (*first)["id"]}, {"channel_id", kDmBobCarol}});
  ASSERT_TRUE(second);
  // The message carol forwards was written by alice, yet bob is named. A first author already on
  // the source is carried over, and the source's own author counts only where there is none.
  EXPECT_EQ((*second)["forwarded_from"], kBob);
  EXPECT_EQ((*second)["author_id"], kCarol);

  auto own = run(&op_message_forward, kBob, {{"message_id", 2}, {"channel_id", kDmBobCarol}});
  ASSERT_TRUE(own);
  // Forwarding one's own message is marked as well, with the author's own id.
  EXPECT_EQ((*own)["forwarded_from"], kBob);
}

TEST_F(Forward, FilesAreCopiedUnderNewIdsAndOutliveTheSource) {
  auto r = run(&op_message_forward, kAlice, {{"message_id", 1}, {"channel_id", kDmAliceBob}});
  ASSERT_TRUE(r) << r.error().msg;
  const json& files = (*r)["attachments"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["filename"], "a.txt");
  EXPECT_EQ(files[0]["size"], 10);
  EXPECT_EQ(files[0]["mime"], "text/plain");
  EXPECT_EQ(files[1]["filename"], "b.txt");
  const std::string copy_a = files[0]["id"], copy_b = files[1]["id"];
  for (const std::string& id : {copy_a, copy_b}) {
    // The mode must be exactly read and write for the owner; a copy made with wider default
    // permissions fails here.
    EXPECT_EQ(fs::status(upload_path(id)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << "a copy is as private as the attachment";
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id, kFileA);
    EXPECT_NE(id, kFileB);
  }
  // The query joins uploader, channel and a comparison with the new message's id. \"1:20:1\"
  // therefore reads as uploaded by alice, in the direct channel 20, and attached to the copy. The
  // forwarding member, not bob, counts as the uploader.
  EXPECT_EQ(rows("SELECT uploader_id || ':' || channel_id || ':' || (message_id = " + std::to_string((*r)["id"].get<std::int64_t>()) +
                 ") FROM attachments WHERE id IN ('" + copy_a + "', '" + copy_b + "')"),
            (std::vector<std::string>{"1:20:1", "1:20:1"}));

  // The source and its files go; the copy's files stay whole.
  exec("DELETE FROM attachments WHERE message_id = 1; DELETE FROM messages WHERE id = 1");
  fs::remove(upload_path(kFileA));
  fs::remove(upload_path(kFileB));
  EXPECT_EQ(read_file(upload_path(copy_a)), "first file");
  EXPECT_EQ(read_file(upload_path(copy_b)), "second file!");
  std::vector<std::string> expected{copy_a, copy_b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(upload_names(), expected) << "no temporary file is left behind";
}

TEST_F(Forward, GatesInOrderAndWhatEachLeaves) {
  add_message(3, kHidden, kMod);
  // The lambda runs on the spot: it makes message 4 a poll by adding its row in polls, and hands
  // the id to the case table.
  const std::int64_t poll = [&] {
    exec("INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (4, 10, 2, 'Q', 4);"
         "INSERT INTO polls (message_id, question, options, multi) VALUES (4, 'Q', '[\"a\",\"b\"]', 0)");
    return 4;
  }();
  struct Case {
    const char* what;
    json payload;
    Outcome expected;
  };
  // The payloads fail one gate each, from finding the source to the kind of message. The poll goes
  // to the slow channel on purpose, as only a refusal there can show whether the wait was started
  // too early.
  const Case cases[] = {
      {"no such message", {{"message_id", 99}, {"channel_id", kGeneral}}, {"NOT_FOUND", "Nachricht nicht gefunden"}},
      {"source in a hidden channel", {{"message_id", 3}, {"channel_id", kGeneral}}, {"NOT_FOUND", "Kanal nicht gefunden"}},
      {"target hidden", {{"message_id", 2}, {"channel_id", kHidden}}, {"NOT_FOUND", "Kanal nicht gefunden"}},
      {"target missing", {{"message_id", 2}, {"channel_id", 777}}, {"NOT_FOUND", "Kanal nicht gefunden"}},
      {"target read-only", {{"message_id", 2}, {"channel_id", kReadOnly}}, {"PERMISSION_DENIED", "Keine Berechtigung"}},
      {"somebody else's direct message", {{"message_id", 2}, {"channel_id", kDmBobCarol}},
       {"NOT_FOUND", "Kanal nicht gefunden"}},
      {"a poll", {{"message_id", poll}, {"channel_id", kSlow}},
       {"VALIDATION", "Umfragen können nicht weitergeleitet werden"}},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(run(&op_message_forward, kAlice, c.payload)), c.expected) << c.what;
  // Two messages come from SetUp and two were added above.
  EXPECT_EQ(message_count(), 4) << "nothing was stored";
  EXPECT_TRUE(run(&op_message_forward, kAlice, {{"message_id", 2}, {"channel_id", kSlow}}))
      << "no refusal above started the slow-mode wait";
  // The forward just before succeeded and started the wait, so the full 30 seconds are still
  // ahead. Forwarding counts towards slow mode like sending does.
  EXPECT_EQ(outcome(run(&op_message_forward, kAlice, {{"message_id", 2}, {"channel_id", kSlow}})),
            (Outcome{"RATE_LIMITED", "Slow-Mode: bitte noch 30 s warten"}));

  EXPECT_EQ(outcome(run_raw(&op_message_forward, kAlice, "null")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: invalid type: null, expected struct ForwardReq"}));
  EXPECT_EQ(outcome(run_raw(&op_message_forward, kAlice, R"({"message_id":2})")),
            (Outcome{"BAD_REQUEST", "Ungültige Anfrage: missing field `channel_id`"}));
  auto empty_bucket = context(kAlice, 0, 0.0);
  // An empty message bucket answers with the same code as slow mode, and only the text tells the
  // two apart.
  EXPECT_EQ(outcome(run(&op_message_forward, empty_bucket, {{"message_id", 2}, {"channel_id", kGeneral}})),
            (Outcome{"RATE_LIMITED", "Zu viele Anfragen, bitte kurz warten"}));
}

TEST_F(Forward, FilesNeedAttachRightsOnTheTargetBeforeTheWaitStarts) {
  // Denies role 100 the right to attach files in channel 13, the slow one. Permissions are read
  // from a snapshot, so the row has no effect until the reload below.
  exec("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (13, 100, 0, 8)");
  reload_snapshot();
  // Message 1 has files and is refused, while message 2 passes right after it. The attach right
  // must therefore be checked before the slow-mode wait is claimed.
  EXPECT_EQ(outcome(run(&op_message_forward, kAlice, {{"message_id", 1}, {"channel_id", kSlow}})),
            (Outcome{"PERMISSION_DENIED", "Keine Berechtigung"}));
  EXPECT_TRUE(run(&op_message_forward, kAlice, {{"message_id", 2}, {"channel_id", kSlow}}))
      << "a text needs no attach right, and the refusal above did not start the wait";
}

TEST_F(Forward, BlocksRefuseEitherWay) {
  add_message(5, kDmAliceSelf, kAlice);
  const Outcome refused{"BLOCKED", "Nachricht kann nicht zugestellt werden"};
  // A block in one direction first, then in the other after the first is deleted. Each must refuse
  // by itself, and with the same answer, so alice does not learn from it who blocked whom.
  block(kBob, kAlice);
  EXPECT_EQ(outcome(run(&op_message_forward, kAlice, {{"message_id", 1}, {"channel_id", kDmAliceBob}})), refused);
  exec("DELETE FROM relationships");
  block(kAlice, kBob);
  EXPECT_EQ(outcome(run(&op_message_forward, kAlice, {{"message_id", 2}, {"channel_id", kDmAliceBob}})), refused);
  EXPECT_EQ(upload_names(), (std::vector<std::string>{kFileA, kFileB})) << "no file was copied";
  // The two messages from SetUp and the one in alice's own direct channel.
  EXPECT_EQ(message_count(), 3);
  EXPECT_TRUE(run(&op_message_forward, kAlice, {{"message_id", 2}, {"channel_id", kDmAliceSelf}}))
      << "one's own direct message has nobody to block";
}

TEST_F(Forward, AMissingFileUndoesTheCopiesAfterTheWaitStarted) {
  // The second file is the missing one, so the first has already been copied when the failure
  // comes, and there is something to undo.
  fs::remove(upload_path(kFileB));
  auto bob = connect(kBob);
  EXPECT_EQ(outcome(run(&op_message_forward, kAlice, {{"message_id", 1}, {"channel_id", kSlow}})),
            (Outcome{"NOT_FOUND", "Anhang nicht gefunden"}));
  EXPECT_EQ(upload_names(), std::vector<std::string>{kFileA}) << "the copy of the first file is removed again";
  EXPECT_EQ(message_count(), 2);
  EXPECT_EQ(query_int("SELECT count(*) FROM attachments"), 2);
  EXPECT_TRUE(bob.frames().empty());
  // The wait is claimed before the copying starts and is not given back when the copying fails.
  // The refusals in the tests above come earlier and leave it untouched.
  EXPECT_EQ(outcome(run(&op_message_forward, kAlice, {{"message_id", 2}, {"channel_id", kSlow}})),
            (Outcome{"RATE_LIMITED", "Slow-Mode: bitte noch 30 s warten"}));
}

TEST_F(Forward, CopiesRespectTheUploadsSwitchAndTheQuota) {
  ServerSettings settings = state_->settings();
  settings.uploads_enabled = false;
  state_->set_settings(settings);
  EXPECT_EQ(outcome(run(&op_message_forward, kAlice, {{"message_id", 1}, {"channel_id", kGeneral}})),
            (Outcome{"UPLOADS_DISABLED", "Dateiuploads sind auf diesem Server deaktiviert"}));
  EXPECT_TRUE(run(&op_message_forward, kAlice, {{"message_id", 2}, {"channel_id", kGeneral}}))
      << "a text-only forward adds no file";

  // 22 bytes are stored; the copies add 22 more. A quota of 1 MiB is met exactly with
  // 1048576 - 44 bytes elsewhere, and exceeded by one byte more.
  settings.uploads_enabled = true;
  settings.max_storage_mb = 1;
  state_->set_settings(settings);
  // The row has no file on disk and belongs to no message, yet it counts: the quota adds up the
  // sizes in the table. With 1048533 + 22 + 22 the sum is 1048577, one byte above 1 MiB.
  exec("INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, created_at) "
       "VALUES ('ffffffffffffffffffffffffffffffff', NULL, 10, 1, 'big', 1048533, 'x', 1)");
  EXPECT_EQ(outcome(run(&op_message_forward, kAlice, {{"message_id", 1}, {"channel_id", kGeneral}})),
            (Outcome{"STORAGE_FULL", "Speicherplatz des Servers ist erschöpft"}));
  EXPECT_EQ(upload_names(), (std::vector<std::string>{kFileA, kFileB}));
  // One byte less gives 1048576, exactly the quota, and the same forward passes.
  exec("UPDATE attachments SET size = 1048532 WHERE filename = 'big'");
  EXPECT_TRUE(run(&op_message_forward, kAlice, {{"message_id", 1}, {"channel_id", kGeneral}})) << "equality passes";
}

TEST_F(Forward, AStoredIdThatNamesNoUploadIsAnInternalFault) {
  // Only 32 lower-case hexadecimal characters name a file under uploads; anything else in
  // the table never becomes a path.
  add_message(3, kGeneral, kBob, "");
  // Joined to the uploads folder, this id would lead out of it. The forward has to stop before the
  // id becomes part of a path, and the answer gives no detail of the reason.
  exec("INSERT INTO attachments (id, message_id, channel_id, uploader_id, filename, size, mime, created_at) "
       "VALUES ('../quill.db', 3, 10, 2, 'x', 1, 'x', 1)");
  EXPECT_EQ(outcome(run(&op_message_forward, kAlice, {{"message_id", 3}, {"channel_id", kGeneral}})),
            (Outcome{"INTERNAL", "Interner Serverfehler"}));
  EXPECT_EQ(upload_names(), (std::vector<std::string>{kFileA, kFileB}));
  EXPECT_EQ(message_count(), 3);
}

// Runs this test binary again, filtered to one test, inside new user and mount namespaces.
// Answers the exit status and the output, or none when the namespaces cannot be made here.
std::optional<std::pair<int, std::string>> rerun_in_namespaces(const std::string& filter) {
  const fs::path out_file = fs::temp_directory_path() / ("korvo-ns-" + std::to_string(::getpid()) + ".log");
  // The link is resolved here because /proc/self in the child would name unshare, not this test
  // binary.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string flag = "--gtest_filter=" + filter;
  // The options ask for a user namespace in which the caller counts as root, and for a mount
  // namespace of its own. Together they let an ordinary user mount a volume that the rest of the
  // system does not see.
  std::vector<std::string> args{"/usr/bin/unshare", "-rm", self, flag};
  if (!fs::exists(args[0])) return std::nullopt;
  // The arrays hold pointers into args and env, so neither of those may change before the process
  // is started. Both arrays must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This variable tells the child that it is already inside. Without it the test would start
  // itself again and again.
  std::vector<std::string> env{"KORVO_TEST_IN_MOUNT_NAMESPACE=1"};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output goes to the file first, then standard error is pointed at the same place. The
  // actions run in the order they are added, so the two cannot be swapped.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string output = read_file(out_file);
  fs::remove(out_file);
  if (output.find("[ RUN      ]") == std::string::npos) return std::nullopt;  // unshare itself failed
  // A child killed by a signal has no exit status. It is reported as 128, which is not zero and so
  // counts as a failure.
  return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : 128, output};
}

TEST_F(Forward, ACopyThatRunsOutOfSpaceAnswersStorageFull) {
  if (std::getenv("KORVO_TEST_IN_MOUNT_NAMESPACE") == nullptr) {
    // The filter has to match this test's own name. Under any other name the child would run no
    // test, and that reads the same as missing namespaces: the test would be skipped instead of
    // failing.
    auto child = rerun_in_namespaces("Forward.ACopyThatRunsOutOfSpaceAnswersStorageFull");
    if (!child) GTEST_SKIP() << "user and mount namespaces are not available";
    // A skipped test ends with status 0, so without this check a refused mount in the child would
    // be reported as a pass.
    if (child->second.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << child->second;
    EXPECT_EQ(child->first, 0) << child->second;
    return;
  }
  // Inside the namespaces: the uploads folder becomes a volume of 64 KiB; the second file
  // of 40 KiB fits once but not twice, after the first file's copy succeeded.
  const fs::path uploads = dir_.path() / "uploads";
  // The mount hides the files that SetUp wrote, so both are written again below. It exists only in
  // the child's own mount namespace.
  if (::mount("tmpfs", uploads.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "tmpfs mount refused";
  std::ofstream(upload_path(kFileA), std::ios::binary) << "small";
  // Once this file is stored, less than 24 KiB of the 64 is left, too little for another 40. The
  // table still lists the 12 bytes from SetUp, so the shortage shows only during the copying.
  std::ofstream(upload_path(kFileB), std::ios::binary) << std::string(40 * 1024, 'x');
  auto r = run(&op_message_forward, kAlice, {{"message_id", 1}, {"channel_id", kGeneral}});
  // The code is the same as for an exceeded quota, but the text differs, which shows that the full
  // volume and not the quota was the cause.
  EXPECT_EQ(outcome(r), (Outcome{"STORAGE_FULL", "Kein Speicherplatz verfügbar"}));
  EXPECT_EQ(upload_names(), (std::vector<std::string>{kFileA, kFileB})) << "no partial copy is left behind";
  EXPECT_EQ(message_count(), 2);
  ::umount2(uploads.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace korvo::chat::test
