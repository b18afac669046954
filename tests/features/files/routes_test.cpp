// Attachment upload and download, avatars and the server icon against the running server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "support/api_fixture.hpp"

namespace korvo::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Drives the HTTP routes for attachments, avatars and the server icon through curl, and checks
// each outcome in the reply and, where it matters, in the database and the upload folder. Every
// FilesRoutes test gets its own server and two registered users from SetUp; requests go through
// upload or server->request. Changes made by SQL to owner flags or channel overrides need
// reload_snapshot before the server obeys them, while settings are swapped through set_settings.
// Tests that count against the upload limiter use their own loopback source address. The last test
// builds its own server and runs parallel transfers over HTTP/2.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(12, 'x');

// Lists regular files only, so the avatars folder inside uploads does not appear among the
// attachments. The iteration order of a directory is unspecified, hence the sort before names are
// compared. A missing directory throws.
std::vector<std::string> folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The test framework builds a new fixture object for each test, so files, rows, settings and
// limiter counts do not carry over from one test to the next.
class FilesRoutes : public ::testing::Test {
 protected:
  // Both users start as ordinary members: overrides on the role Mitglied apply to them until a
  // test sets is_owner. The server must exist before anyone can register.
  void SetUp() override {
    server = std::make_unique<ApiServer>();
    token = server->register_user("uli");
    other = server->register_user("olga");
  }
  // Sends the bytes from a temporary file, because --data-binary with @ passes them on unchanged,
  // line breaks included. The query goes into the URL as it stands, so callers must percent-encode
  // it. An empty who means uli's token, since a default argument cannot name a non-static member.
  CurlResult upload(const std::string& query, const std::string& bytes, std::vector<std::string> extra = {},
                    const std::string& who = "") {
    auto f = server->temp_file(bytes);
    extra.insert(extra.end(), {"-H", bearer(who.empty() ? token : who), "--data-binary", "@" + f.string()});
    return server->request("POST", "/api/v1/files?" + query, extra);
  }
  // Edits a copy and puts it back whole, so fields that f leaves alone keep their values.
  void set_settings(std::function<void(ServerSettings&)> f) {
    auto s = server->state().settings();
    f(s);
    server->state().set_settings(s);
  }
  fs::path uploads() const { return server->data_dir() / "uploads"; }
  fs::path avatars() const { return server->data_dir() / "uploads" / "avatars"; }
  std::unique_ptr<ApiServer> server;
  std::string token, other;
};

TEST_F(FilesRoutes, QueryAndPermissionChecks) {
  auto no_name = upload("channel_id=1", "x");
  EXPECT_EQ(no_name.status, 400);
  EXPECT_EQ(no_name.body, "Failed to deserialize query string: missing field `filename`");
  auto bad_id = upload("channel_id=abc&filename=a", "x");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_TRUE(bad_id.body.starts_with("Failed to deserialize query string: ")) << bad_id.body;
  // A repeated key is refused even when both values agree.
  EXPECT_EQ(upload("channel_id=1&channel_id=1&filename=a", "x").body,
            "Failed to deserialize query string: duplicate field `channel_id`");
  // Query refusals spend no upload token: 31 of them, then an upload still passes.
  for (int i = 0; i < 31; ++i) upload("filename=a", "x", {"--interface", "127.0.0.9"});
  // The limiter grants 30 requests in a burst, as UploadLimiterIsSharedAndComesBeforeTheSession
  // shows. Had the 31 refusals been counted, this upload would get 429. The separate source
  // address keeps the count apart from the other requests here.
  EXPECT_EQ(upload("channel_id=1&filename=a", "x", {"--interface", "127.0.0.9"}).status, 200);

  // Goes past the upload helper, which always adds a token.
  expect_error(server->request("POST", "/api/v1/files?channel_id=1&filename=a", {"--data-binary", "x"}), 401,
               "UNAUTHORIZED", "Anmeldung erforderlich");
  set_settings([](ServerSettings& s) { s.uploads_enabled = false; });
  expect_error(upload("channel_id=1&filename=a", "x"), 403, "UPLOADS_DISABLED",
               "Dateiuploads sind auf diesem Server deaktiviert");
  set_settings([](ServerSettings& s) { s.uploads_enabled = true; });

  expect_error(upload("channel_id=999&filename=a", "x"), 404, "NOT_FOUND", "Kanal nicht gefunden");
  const auto member = server->query_int("SELECT id FROM roles WHERE name='Mitglied'");
  // The two overrides differ in what the member learns: deny 8 on channel 1 leads to an open 403,
  // while deny 1 on channel 2 hides the channel behind the same 404 as a channel that does not
  // exist.
  server->exec_sql("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (1, " +
                   std::to_string(member) + ", 0, 8)");
  server->exec_sql("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (2, " +
                   std::to_string(member) + ", 0, 1)");
  server->reload_snapshot();
  expect_error(upload("channel_id=1&filename=a", "x"), 403, "PERMISSION_DENIED", "Keine Berechtigung");
  expect_error(upload("channel_id=2&filename=a", "x"), 404, "NOT_FOUND", "Kanal nicht gefunden");
}

TEST_F(FilesRoutes, StoresTypesAndNames) {
  // The mime type is expected to follow the leading bytes and not the extension: PNG bytes named
  // bild.mp3 give image/png, and unknown bytes named x.mp3 give application/octet-stream.
  struct Case {
    std::string bytes, filename_query, stored_name, mime;
  };
  // Names are decoded first, then cut to the part after the last slash or backslash, then cleaned.
  // So ../../a:b*c?.txt becomes a_b_c_.txt, a plus sign turns into a space that is trimmed along
  // with the outer dots, and a tab is dropped. If nothing is left, as with ordner/, the name is
  // datei. In the last case E2 82 is a cut-off three-byte sequence and gives one replacement
  // character, FF gives another.
  const std::vector<Case> cases = {
      {kPng, "bild.mp3", "bild.mp3", "image/png"},
      {"unknown bytes", "x.mp3", "x.mp3", "application/octet-stream"},
      {"ID3\x03rest", "notes.bin", "notes.bin", "audio/mpeg"},
      {"OggS....", "a", "a", "audio/ogg"},
      {"x", "C%3A%5CUsers%5Cx%5CBericht.pdf", "Bericht.pdf", "application/octet-stream"},
      {"x", "..%2F..%2Fa%3Ab*c%3F.txt", "a_b_c_.txt", "application/octet-stream"},
      {"x", "+..versteckt..+", "versteckt", "application/octet-stream"},
      {"x", "ordner%2F", "datei", "application/octet-stream"},
      {"x", "a%09b", "ab", "application/octet-stream"},
      // Bytes that are no UTF-8: each broken sequence becomes one U+FFFD.
      {"x", "%E2%82A%FF.txt", "\xEF\xBF\xBD" "A" "\xEF\xBF\xBD" ".txt", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename_query);
    auto r = upload("channel_id=1&filename=" + c.filename_query, c.bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["filename"], c.stored_name);
    EXPECT_EQ(j["mime"], c.mime);
    EXPECT_EQ(j["size"], c.bytes.size());
    // The id is both the key of the row and the file name in the upload folder, so the user's file
    // name never becomes part of the path.
    const std::string id = j["id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(read_bytes(uploads() / id), c.bytes);
    // message_id is NULL until a message takes the attachment. Without coalesce the NULL would
    // turn the whole concatenation into NULL.
    EXPECT_EQ(server->query_text("SELECT filename || '|' || mime || '|' || size || '|' || uploader_id || '|' || "
                                 "coalesce(message_id, 'none') FROM attachments WHERE id='" + id + "'"),
              c.stored_name + "|" + c.mime + "|" + std::to_string(c.bytes.size()) + "|" +
                  std::to_string(server->user_id("uli")) + "|none");
  }
  // A finished upload must not leave a file behind under its temporary name.
  for (const auto& name : folder(uploads())) EXPECT_FALSE(name.starts_with("tmp-")) << name;
  // HTTP/2 upload of the same kind.
  auto f = server->temp_file(kPng);
  auto h2 = server->request("POST", "/api/v1/files?channel_id=1&filename=p.png",
                            {"--http2", "-H", bearer(token), "--data-binary", "@" + f.string()});
  // Makes sure that curl did not fall back to HTTP/1.1, which would leave this path untested.
  EXPECT_EQ(h2.http_version, "2");
  EXPECT_EQ(json::parse(h2.body)["mime"], "image/png");
}

TEST_F(FilesRoutes, StoredFilesAreTheOwnersOnly) {
  // With this umask a file created with default modes would end up as 0644, so the 0600 below must
  // come from the server. The umask belongs to the whole process, which the server shares, and is
  // put back before the first ASSERT can leave the test.
  const mode_t old_umask = ::umask(022);
  auto r = upload("channel_id=1&filename=geheim.txt", "nur fuer den Kanal");
  ::umask(old_umask);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = json::parse(r.body)["id"];
  struct stat st{};
  ASSERT_EQ(::stat((uploads() / id).c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const fs::path& d : {uploads(), avatars()}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(FilesRoutes, SizeLimitAndQuota) {
  set_settings([](ServerSettings& s) { s.max_upload_mb = 1; });
  // One MB means 1048576 bytes, and the limit is inclusive: exactly this size passes, one byte
  // more is refused.
  const std::string one_mb(1048576, 'a');
  EXPECT_EQ(upload("channel_id=1&filename=a", one_mb).status, 200);
  // Declared too large: refused before the body is asked for (no "100 Continue").
  auto declared = upload("channel_id=1&filename=a", one_mb + "b", {"--http1.1", "-H", "Expect: 100-continue"});
  expect_error(declared, 413, "TOO_LARGE", "Datei ist größer als 1 MB");
  EXPECT_EQ(declared.all_headers.find("100 Continue"), std::string::npos);
  // Accepted: the client waits for the go-ahead and gets it.
  auto continued = upload("channel_id=1&filename=a", one_mb, {"--http1.1", "-H", "Expect: 100-continue"});
  EXPECT_EQ(continued.status, 200);
  EXPECT_NE(continued.all_headers.find("100 Continue"), std::string::npos);
  // Without a declared length the running count stops it.
  for (std::string version : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(version);
    auto chunked = upload("channel_id=1&filename=a", one_mb + "b", {version, "-H", "Transfer-Encoding: chunked"});
    // HTTP/2 has no chunked transfer coding, so in this round the result is replaced by that of a
    // second request, which sends the file with -T.
    if (version == "--http2") {
      auto f = server->temp_file(one_mb + "b");
      chunked = server->request("POST", "/api/v1/files?channel_id=1&filename=a",
                                {"--http2", "-H", bearer(token), "-T", f.string()});
    }
    expect_error(chunked, 413, "TOO_LARGE", "Datei ist größer als 1 MB");
  }
  // Refused uploads must clear away what they had already written.
  for (const auto& name : folder(uploads())) EXPECT_FALSE(name.starts_with("tmp-")) << name;

  // Quota 2 MB with 2 MB - 512 KiB in use.
  set_settings([](ServerSettings& s) {
    // Raised well above the bodies used below, so that only the storage quota can refuse them.
    s.max_upload_mb = 25;
    s.max_storage_mb = 2;
  });
  // Deleting the rows is enough to reset the usage although the files stay on disk: the quota
  // counts the size column, not the folder.
  server->exec_sql("DELETE FROM attachments");
  // This row has no file behind it. It books 2097152 - 524288 = 1572864 bytes and leaves exactly
  // 524288 free.
  server->exec_sql("INSERT INTO attachments (id, channel_id, uploader_id, filename, size, mime, created_at) VALUES "
                   "('00000000000000000000000000000000', 1, 1, 'x', " + std::to_string(2 * 1048576 - 524288) +
                   ", 'x', 0)");
  // The declared length of 1048576 already exceeds the 524288 free bytes, so the answer is 507 and
  // not 413.
  expect_error(upload("channel_id=1&filename=a", one_mb), 507, "STORAGE_FULL",
               "Speicherplatz des Servers ist erschöpft");
  // Without a declared length the free space acts as the size limit: 600000 bytes run past 524288.
  // The message shows that limit in whole MB, and 524288 / 1048576 rounds down to 0.
  auto over_room = upload("channel_id=1&filename=a", std::string(600000, 'z'), {"-H", "Transfer-Encoding: chunked"});
  expect_error(over_room, 413, "TOO_LARGE", "Datei ist größer als 0 MB");
  // Fills the quota to the last byte, which also shows that the two refused bodies were not
  // booked.
  EXPECT_EQ(upload("channel_id=1&filename=a", std::string(524288, 'z')).status, 200);
  // Exactly at the quota: only an empty body still fits.
  EXPECT_EQ(upload("channel_id=1&filename=a", "", {"-H", "Transfer-Encoding: chunked"}).status, 200);
  expect_error(upload("channel_id=1&filename=a", "q", {"-H", "Transfer-Encoding: chunked"}), 413, "TOO_LARGE",
               "Datei ist größer als 0 MB");
}

TEST_F(FilesRoutes, DownloadHeadersAndAccess) {
  auto up = upload("channel_id=1&filename=Bericht%207.pdf", "report bytes");
  const std::string id = json::parse(up.body)["id"];
  auto get = [&](const std::string& path, const std::string& who, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-H", bearer(who)});
    return server->request("GET", path, extra);
  };
  auto r = get("/api/v1/files/" + id, token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "report bytes");
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  // The body "report bytes" is 12 bytes long.
  EXPECT_EQ(r.header("content-length"), "12");
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("content-security-policy"), "default-src 'none'; sandbox");
  // The lifetime is 365 days in seconds. private keeps shared caches from storing a file whose
  // access depends on the user.
  EXPECT_EQ(r.header("cache-control"), "private, max-age=31536000, immutable");
  // The starred parameter carries the name percent-encoded as UTF-8, so the space returns as %20.
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename*=UTF-8''Bericht%207.pdf");
  EXPECT_EQ(r.header("access-control-allow-origin"), "*");
  // HEAD must announce the same length as GET, though it carries no body.
  auto head = server->request("HEAD", "/api/v1/files/" + id, {"-H", bearer(token)});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "12");
  auto h2 = get("/api/v1/files/" + id, token, {"--http2"});
  EXPECT_EQ(h2.http_version, "2");
  EXPECT_EQ(h2.body, "report bytes");

  // Not yet attached: only its uploader, not even the owner.
  const std::string boss = server->register_user("boss");
  server->exec_sql("UPDATE users SET is_owner=1 WHERE username='boss'");
  server->reload_snapshot();
  // The answer is 404 and not 403, so it does not reveal that the id exists.
  expect_error(get("/api/v1/files/" + id, other), 404, "NOT_FOUND", "Datei nicht gefunden");
  expect_error(get("/api/v1/files/" + id, boss), 404, "NOT_FOUND", "Datei nicht gefunden");
  // Attached: whoever may view the channel.
  server->exec_sql("INSERT INTO messages (id, channel_id, author_id, content, created_at) VALUES (500, 1, " +
                   std::to_string(server->user_id("uli")) + ", 'x', 0); UPDATE attachments SET message_id=500 "
                   "WHERE id='" + id + "'");
  EXPECT_EQ(get("/api/v1/files/" + id, other).status, 200);
  const auto member = server->query_int("SELECT id FROM roles WHERE name='Mitglied'");
  server->exec_sql("INSERT INTO channel_overrides (channel_id, role_id, allow, deny) VALUES (1, " +
                   std::to_string(member) + ", 0, 1)");
  server->reload_snapshot();
  expect_error(get("/api/v1/files/" + id, other), 404, "NOT_FOUND", "Datei nicht gefunden");
  // The owner is not bound by the channel override that shuts out olga.
  EXPECT_EQ(get("/api/v1/files/" + id, boss).status, 200);

  // Malformed ids never reach the database; without a session the answer is 401 first.
  for (std::string bad : {id.substr(1), id + "0", "G" + id.substr(1), "A" + id.substr(1)}) {
    // The variants are one character too short, one too long, one with a letter outside the hex
    // digits and one with an upper-case digit.
    expect_error(get("/api/v1/files/" + bad, token), 404, "NOT_FOUND", "Datei nicht gefunden");
  }
  expect_error(server->request("GET", "/api/v1/files/xyz"), 401, "UNAUTHORIZED", "Anmeldung erforderlich");

  // A file that changed on disk is sent with its real length.
  write_bytes(uploads() / id, "report bytes, and some more");
  // The row still says 12 bytes, so a length of 27 can only come from the file itself. The request
  // uses boss because the override on channel 1 still shuts out uli.
  auto grown = get("/api/v1/files/" + id, boss);
  EXPECT_EQ(grown.body, "report bytes, and some more");
  EXPECT_EQ(grown.header("content-length"), "27");
  // The row remains, but a missing file gives the same 404 as an unknown id.
  fs::remove(uploads() / id);
  expect_error(get("/api/v1/files/" + id, boss), 404, "NOT_FOUND", "Datei nicht gefunden");

  // Images are shown inline.
  server->exec_sql("DELETE FROM channel_overrides");
  // With the overrides gone, uli can upload to channel 1 again.
  server->reload_snapshot();
  auto img = upload("channel_id=1&filename=%C3%A4.png", kPng);
  ASSERT_EQ(img.status, 200) << img.body;
  auto img_id = json::parse(img.body)["id"].get<std::string>();
  auto shown = get("/api/v1/files/" + img_id, token);
  EXPECT_EQ(shown.header("content-type"), "image/png");
  EXPECT_EQ(shown.header("content-disposition"), "inline; filename*=UTF-8''%C3%A4.png");
}

TEST_F(FilesRoutes, UploadLimiterIsSharedAndComesBeforeTheSession) {
  // One connection, so the 31 requests come well within the second that refills a token.
  std::vector<std::string> urls(30, server->base() + "/api/v1/avatar");
  // The 31st request goes to another route. That it gets 429 shows one budget for both, and the
  // thirty 401 answers show that requests without a session are counted too.
  urls.push_back(server->base() + "/api/v1/icon");
  auto statuses = run_curl_statuses({"--interface", "127.0.0.7", "--data-binary", "x"}, urls);
  std::vector<int> expected(30, 401);
  expected.push_back(429);
  EXPECT_EQ(statuses, expected);
  // A valid token does not help: the attachment route draws on the same budget for this address.
  expect_error(upload("channel_id=1&filename=a", "x", {"--interface", "127.0.0.7"}), 429, "RATE_LIMITED",
               "Zu viele Anfragen, bitte kurz warten");
  // Removing an avatar and downloading are not limited.
  EXPECT_EQ(server->request("DELETE", "/api/v1/avatar", {"--interface", "127.0.0.7", "-H", bearer(token)}).status, 200);
}

TEST_F(FilesRoutes, Avatars) {
  const auto uli = server->user_id("uli");
  auto post_avatar = [&](const std::string& bytes, std::vector<std::string> extra = {}) {
    auto f = server->temp_file(bytes);
    extra.insert(extra.end(), {"-H", bearer(token), "--data-binary", "@" + f.string()});
    return server->request("POST", "/api/v1/avatar", extra);
  };
  // Exactly 2 * 1048576 bytes, the largest avatar that passes; one more byte is refused below.
  std::string big_png = kPng + std::string(2097152 - kPng.size(), 'p');
  auto first = post_avatar(big_png);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string first_name = json::parse(first.body)["avatar"];
  EXPECT_TRUE(first_name.starts_with(std::to_string(uli) + "-"));
  // The name is the user id, a dash and 16 more characters, hence 17 beyond the id.
  EXPECT_EQ(first_name.size(), std::to_string(uli).size() + 17);
  expect_error(post_avatar(big_png + "p"), 413, "TOO_LARGE", "Datei ist größer als 2 MB");
  expect_error(post_avatar(""), 400, "VALIDATION", "Nur PNG, JPEG, GIF oder WebP sind erlaubt");
  // The declared content type is ignored; the bytes decide.
  expect_error(post_avatar("just text", {"-H", "content-type: image/png"}), 400, "VALIDATION",
               "Nur PNG, JPEG, GIF oder WebP sind erlaubt");
  // The refused posts neither removed the first avatar nor added a file.
  EXPECT_EQ(folder(avatars()), std::vector<std::string>{first_name});

  auto second = post_avatar(std::string("\xff\xd8\xff", 3), {"--http2"});
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string second_name = json::parse(second.body)["avatar"];
  EXPECT_NE(second_name, first_name);
  // A new avatar gets a new name, and the file of the old one is removed.
  EXPECT_EQ(folder(avatars()), std::vector<std::string>{second_name});
  EXPECT_EQ(server->query_text("SELECT avatar FROM users WHERE id=" + std::to_string(uli)), second_name);

  // A leading plus sign is accepted as part of the number.
  auto served = server->request("GET", "/api/v1/avatars/+" + std::to_string(uli), {"-H", bearer(other)});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.header("content-type"), "image/jpeg");
  EXPECT_EQ(served.header("content-length"), "3");
  EXPECT_EQ(served.header("content-disposition"), std::nullopt);
  EXPECT_EQ(served.body, std::string("\xff\xd8\xff", 3));

  // Bare 404s: no avatar, no such user. 400 from the path, 401 before anything else.
  auto olga = server->user_id("olga");
  for (std::int64_t id : {olga, std::int64_t{424242}}) {
    auto r = server->request("GET", "/api/v1/avatars/" + std::to_string(id), {"-H", bearer(token)});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(server->request("GET", "/api/v1/avatars/abc", {"-H", bearer(token)}).status, 400);
  // The number exceeds the largest signed 64-bit value, 9223372036854775807, and is refused like a
  // word.
  EXPECT_EQ(server->request("GET", "/api/v1/avatars/99999999999999999999", {"-H", bearer(token)}).status, 400);
  expect_error(server->request("GET", "/api/v1/avatars/" + std::to_string(olga)), 401, "UNAUTHORIZED",
               "Anmeldung erforderlich");

  // Stored images are typed by their first bytes only.
  struct Case {
    std::string bytes;
    std::optional<std::string> mime;
  };
  // Each refused sample just misses its signature: GIF89 lacks the final a, WAVE stands where WEBP
  // belongs after RIFF and four free bytes, and the PNG start has 7 of its 8 bytes.
  const std::vector<Case> cases = {
      {"GIF89a", "image/gif"},
      {"GIF89", std::nullopt},
      {"RIFF1234WEBP", "image/webp"},
      {"RIFF1234WAVE", std::nullopt},
      {kPng.substr(0, 7), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // File and column are set by hand, because the upload route would refuse the bad samples.
    write_bytes(avatars() / "7-0000000000000000", c.bytes);
    server->exec_sql("UPDATE users SET avatar='7-0000000000000000' WHERE id=" + std::to_string(olga));
    auto r = server->request("GET", "/api/v1/avatars/" + std::to_string(olga), {"-H", bearer(token)});
    if (c.mime) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("content-type"), *c.mime);
      EXPECT_EQ(r.header("content-length"), std::to_string(c.bytes.size()));
    } else {
      // Here the column is set but the image is unusable, so the 404 carries an error body, unlike
      // the bare one for a user without an avatar.
      expect_error(r, 404, "NOT_FOUND", "Bild nicht gefunden");
    }
  }
  fs::remove(avatars() / "7-0000000000000000");
  expect_error(server->request("GET", "/api/v1/avatars/" + std::to_string(olga), {"-H", bearer(token)}), 404,
               "NOT_FOUND", "Bild nicht gefunden");
  server->exec_sql("UPDATE users SET avatar='../quill.db' WHERE id=" + std::to_string(olga));
  expect_error(server->request("GET", "/api/v1/avatars/" + std::to_string(olga), {"-H", bearer(token)}), 404,
               "NOT_FOUND", "Bild nicht gefunden");

  // Removal clears the column and the file, and works without an avatar too.
  for (int i = 0; i < 2; ++i) {
    // The second round finds no avatar and must still answer 200 with an empty object.
    auto del = server->request("DELETE", "/api/v1/avatar", {"-H", bearer(token)});
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, "{}");
  }
  EXPECT_EQ(folder(avatars()), std::vector<std::string>{});
  EXPECT_EQ(server->query_text("SELECT avatar FROM users WHERE id=" + std::to_string(uli)), std::nullopt);
}

TEST_F(FilesRoutes, FailedAvatarSaveLeavesNoFile) {
  // The trigger aborts the update of the column, so the save fails in the database. The client
  // sees only the general error, not the trigger's text.
  server->exec_sql("CREATE TRIGGER no_avatar BEFORE UPDATE OF avatar ON users BEGIN SELECT RAISE(ABORT, 'nope'); END;");
  auto f = server->temp_file(kPng);
  auto r = server->request("POST", "/api/v1/avatar", {"-H", bearer(token), "--data-binary", "@" + f.string()});
  expect_error(r, 500, "INTERNAL", "Interner Serverfehler");
  EXPECT_EQ(folder(avatars()), std::vector<std::string>{});
}

TEST_F(FilesRoutes, ServerIcon) {
  // Sends no token: the icon can be fetched without a session.
  auto get_icon = [&](std::vector<std::string> extra = {}) { return server->request("GET", "/api/v1/icon", extra); };
  auto none = get_icon();
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");
  auto f = server->temp_file(kPng);
  auto post_icon = [&](const std::string& who, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-H", bearer(who), "--data-binary", "@" + f.string()});
    return server->request("POST", "/api/v1/icon", extra);
  };
  expect_error(post_icon(other), 403, "PERMISSION_DENIED", "Keine Berechtigung");
  // The refusal comes without an image being left in the folder.
  EXPECT_EQ(folder(avatars()), std::vector<std::string>{});

  server->exec_sql("UPDATE users SET is_owner=1 WHERE username='uli'");
  // Needed for the server to take uli's new owner flag into account.
  server->reload_snapshot();
  auto first = post_icon(token);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string first_name = json::parse(first.body)["icon"];
  EXPECT_TRUE(first_name.starts_with("icon-"));
  auto served = get_icon({"--http2"});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.header("content-type"), "image/png");
  EXPECT_EQ(served.body, kPng);
  auto second = post_icon(token);
  const std::string second_name = json::parse(second.body)["icon"];
  EXPECT_EQ(folder(avatars()), std::vector<std::string>{second_name});
  // The icon name is kept in several places that must agree: the settings in memory, the stored
  // settings row and the public info reply, besides the file itself.
  EXPECT_EQ(server->state().settings().icon, second_name);
  auto stored = json::parse(*server->query_text("SELECT value FROM settings WHERE key='server'"));
  EXPECT_EQ(stored["icon"], second_name);
  EXPECT_EQ(json::parse(server->request("GET", "/api/v1/info").body)["icon"], second_name);

  // A failed save keeps the old icon everywhere and removes the new file.
  server->exec_sql("CREATE TRIGGER no_settings BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'nope'); END;");
  // The settings row exists by now, so the next save is an update and runs into the trigger.
  expect_error(post_icon(token), 500, "INTERNAL", "Interner Serverfehler");
  EXPECT_EQ(folder(avatars()), std::vector<std::string>{second_name});
  EXPECT_EQ(server->state().settings().icon, second_name);
}

}  // namespace
}  // namespace korvo::test

namespace korvo::test {
namespace {

// Several large transfers multiplexed on one HTTP/2 connection: flow control lets every
// stream through, and each answer carries its own bytes.
TEST(Http2Multiplexing, ParallelUploadsAndDownloads) {
  ApiServer server;
  const std::string token = server.register_user("mia");
  // 3145851 bytes are far more than HTTP/2's initial window of 65535, so a transfer can finish
  // only if both sides keep granting more room.
  std::string big(3 * 1048576 + 123, '\0');
  // A changing pattern instead of zeros lets lost or shifted bytes show. Only the low eight bits
  // survive the cast: i = 1 gives 7919 >> 3 = 989, which leaves 221.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  auto f = server.temp_file(big);
  std::vector<std::string> urls(4, server.base() + "/api/v1/files?channel_id=1&filename=big.bin");
  auto up = run_curl_statuses({"--http2", "--parallel", "--parallel-max", "4", "-H", bearer(token), "--data-binary",
                               "@" + f.string()},
                              urls);
  EXPECT_EQ(up, std::vector<int>(4, 200));
  // The order of the ids does not matter, since all four uploads hold the same bytes. With no rows
  // group_concat gives NULL, which the next line catches.
  auto ids = server.query_text("SELECT group_concat(id, ' ') FROM attachments");
  ASSERT_TRUE(ids);
  std::istringstream in(*ids);
  std::vector<std::string> args{"--http2", "--parallel", "-H", bearer(token)};
  TempDir out;
  std::vector<std::filesystem::path> files;
  std::string id;
  int n = 0;
  while (in >> id) {
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(read_bytes(server.data_dir() / "uploads" / id) == big) << id;
    files.push_back(out.path() / std::to_string(n++));
    // curl pairs each -o with a URL in turn, so every download gets its own file.
    args.insert(args.end(), {"-o", files.back().string(), server.base() + "/api/v1/files/" + id});
  }
  // Guards the loop at the end, which would pass without checking anything if the list were empty.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(run_curl_plain(args), 0);
  for (const auto& p : files) EXPECT_TRUE(read_bytes(p) == big) << p << " " << read_bytes(p).size();
}

}  // namespace
}  // namespace korvo::test
