/*
 * Exercises the file-handling helpers from streamed body to stored path: writing an upload under a
 * size cap, recognising images and audio by their leading bytes, cleaning and encoding file names,
 * parsing length values, and turning stored ids into paths. The streaming cases pass a FakeBody to
 * write, which runs the coroutine to its end and returns its result, and slurp reads the file back
 * for comparison. Those cases mostly share one path, so a block can start with the file an earlier
 * block left there. The remaining tests call plain functions, mostly over tables of input and
 * expected output.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "features/files/serve.hpp"
#include "features/files/sniff.hpp"
#include "features/files/upload.hpp"
#include "state/files.hpp"
#include "support/process.hpp"

namespace korvo::files {
namespace {

namespace fs = std::filesystem;

// A body that delivers fixed chunks, optionally failing after some of them.
class FakeBody final : public http::BodySource {
 public:
  // fail_after counts the chunks handed out before the error. With two chunks and fail_after 1,
  // the first next() gives "part one" and the second gives Error.
  FakeBody(std::vector<std::string> chunks, std::optional<std::size_t> fail_after = std::nullopt)
      : chunks_(std::move(chunks)), fail_after_(fail_after) {}
  boost::asio::awaitable<http::BodyChunk> next() override {
    // Checked before the end test, so a fail_after equal to the number of chunks gives Error and
    // not End. next_ stays put, so further calls fail again.
    if (fail_after_ && next_ == *fail_after_) co_return http::BodyChunk{http::BodyChunk::Kind::Error, {}};
    if (next_ >= chunks_.size()) co_return http::BodyChunk{http::BodyChunk::Kind::End, {}};
    const std::string& c = chunks_[next_++];
    co_return http::BodyChunk{http::BodyChunk::Kind::Data, c};
  }

 private:
  std::vector<std::string> chunks_;
  std::optional<std::size_t> fail_after_;
  std::size_t next_ = 0;
};

std::expected<UploadedFile, ApiError> write(FakeBody& body, const fs::path& path, std::uint64_t cap) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  auto fut = boost::asio::co_spawn(io, write_upload_stream(body, path, cap, pool), boost::asio::use_future);
  // The coroutine runs on this thread, so run() has to come before get(), which would otherwise
  // block forever. get() also rethrows an exception that escaped the coroutine.
  io.run();
  return fut.get();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(UploadStream, CapHeadAndCleanUp) {
  test::TempDir tmp;
  const auto path = tmp.path() / "f";
  {
    // 10 + 10 bytes meet the cap of 20 exactly, so the cap is inclusive. The head is the first 16
    // bytes and spans both chunks: ten from the first, six from the second.
    FakeBody body({"0123456789", "abcdefghij"});
    auto r = write(body, path, 20);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 20u);
    EXPECT_EQ(r->head, "0123456789abcdef");
    EXPECT_EQ(slurp(path), "0123456789abcdefghij");
  }
  {
    // The 21st byte breaks the cap in the second chunk, after the first already fitted. The file
    // from the block above had the same path, and nothing may remain there.
    FakeBody body({"0123456789", "abcdefghijk"});
    auto r = write(body, path, 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge);
    EXPECT_EQ(r.error().msg, "Datei ist größer als 0 MB");
    EXPECT_FALSE(fs::exists(path));
  }
  {
    FakeBody body({"hello"});
    auto r = write(body, path, 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head, "hello");
  }
  {
    // A cap of 0 is a real limit, not "unlimited": an empty body passes and a single byte is
    // refused.
    FakeBody empty({});
    auto r = write(empty, path, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 0u);
    EXPECT_EQ(r->head, "");
    FakeBody one({"x"});
    auto refused = write(one, path, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().msg, "Datei ist größer als 0 MB");
  }
  {
    // The message shows the cap in whole MiB, rounded down.
    FakeBody body({std::string(1572865, 'x')});
    // 1572864 is 1.5 times 1048576 and the body is one byte longer, so 1.5 becomes 1 in the
    // message.
    auto r = write(body, path, 1572864);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "Datei ist größer als 1 MB");
  }
  {
    // The stream breaks after one chunk was delivered, so a partly written file has to be removed
    // as well.
    FakeBody body({"part one", "part two"}, 1);
    auto r = write(body, path, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::BadRequest);
    EXPECT_EQ(r.error().msg, "Upload abgebrochen");
    EXPECT_FALSE(fs::exists(path));
  }
  {
    FakeBody body({"x"});
    // The parent directory does not exist, so the file cannot be created. That is reported as
    // Internal, not as a bad request.
    auto r = write(body, tmp.path() / "missing" / "f", 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);
  }
}

TEST(Sniffing, ImageTable) {
  using namespace std::string_literals;
  const std::string png = "\x89PNG\r\n\x1a\n"s;
  struct Case {
    std::string head;
    std::optional<std::string_view> mime;
  };
  // The RIFF rows need the s suffix: built from a plain char pointer, the string would end at the
  // first zero byte and hold only "RIFF". Cutting the PNG signature to seven of its eight bytes
  // must give no match.
  const std::vector<Case> cases = {
      {png, "image/png"},
      {png.substr(0, 7), std::nullopt},
      {"\xff\xd8\xff"s, "image/jpeg"},
      {"\xff\xd8"s, std::nullopt},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"GIF89", std::nullopt},
      {"RIFF\0\0\0\0WEBP"s, "image/webp"},
      {"RIFF\0\0\0\0WAVE"s, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_mime(c.head), c.mime) << c.head;
}

TEST(Sniffing, AudioTable) {
  using namespace std::string_literals;
  struct Case {
    std::string head, name;
    std::optional<std::string_view> mime;
  };
  const std::string ebml = "\x1a\x45\xdf\xa3"s;
  // The literal is split because f is a hex digit and would be read as part of the \x18 escape.
  // The result is 12 bytes long, so substr(0, 11) below is one byte short.
  const std::string ftyp = "\0\0\0\x18" "ftypM4A "s;
  // Some signatures decide alone (ID3, OggS, RIFF with WAVE), whatever the name says. The others
  // also need a fitting extension, compared without regard to case: the same ebml bytes are audio
  // as voice.WEBA but not as clip.webm.
  const std::vector<Case> cases = {
      {"ID3\x04", "notes.bin", "audio/mpeg"},
      {"\xff\xfb\x90\x00"s, "Song.MP3", "audio/mpeg"},
      {"\xff\xfb\x90\x00"s, "song.wav", std::nullopt},
      {ebml, "voice.opus", "audio/webm"},
      {ebml, "voice.WEBA", "audio/webm"},
      {ebml, "clip.webm", std::nullopt},
      {"OggS", "x", "audio/ogg"},
      {"RIFF\0\0\0\0WAVE"s, "x", "audio/wav"},
      {ftyp, "memo.m4a", "audio/mp4"},
      {ftyp, "movie.mp4", std::nullopt},
      {ftyp.substr(0, 11), "memo.m4a", std::nullopt},
      {"", "a.mp3", std::nullopt},
      {"\xff"s, "a.mp3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_audio_mime(c.head, c.name), c.mime) << c.name;
}

TEST(FileNames, SanitizeTable) {
  // 119 + 1 + 80 makes 200 bytes. The cut at 120 lands just after the space, which stays, so
  // trimming is not repeated after the cut.
  const std::string two_hundred = std::string(119, 'a') + " " + std::string(80, 'b');
  struct Case {
    std::string in, out;
  };
  // Whitespace is trimmed before dots, and only once: ". name ." loses its dots but keeps the
  // inner spaces. Control characters are dropped, including the two-byte U+0085, while characters
  // such as ':' become '_'. If nothing is left, the name is "datei".
  const std::vector<Case> cases = {
      {"C:\\Users\\x\\Bericht.pdf", "Bericht.pdf"},
      {"../../a:b*c?.txt", "a_b_c_.txt"},
      {" ..versteckt.. ", "versteckt"},
      {". name .", " name "},
      {"ordner/", "datei"},
      {"....", "datei"},
      {"a\tb", "ab"},
      {"x\xc2\x85y", "xy"},
      {"<a>|\"b\"", "_a___b_"},
      {"\xc2\xa0" "Datei.txt\xc2\xa0", "Datei.txt"},
      {"Überblick.odt", "Überblick.odt"},
      {std::string(200, 'n'), std::string(120, 'n')},
      {two_hundred, std::string(119, 'a') + " "},
      {"", "datei"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename(c.in), c.out) << c.in;
}

TEST(FileNames, FilenameStarEncoding) {
  EXPECT_EQ(encode_filename_star("Bericht 7.pdf"), "Bericht%207.pdf");
  // Escaping works per byte with upper-case hex digits, so the two UTF-8 bytes of one character
  // become two escapes.
  EXPECT_EQ(encode_filename_star("\xc3\xa4.txt"), "%C3%A4.txt");
  EXPECT_EQ(encode_filename_star("a~b_c-d.e"), "a~b_c-d.e");
  EXPECT_EQ(encode_filename_star("(1)"), "%281%29");
  EXPECT_EQ(encode_filename_star(""), "");
}

TEST(ContentLength, ParseTable) {
  struct Case {
    std::string v;
    std::optional<std::uint64_t> n;
  };
  // The largest 64-bit value is accepted, and one more gives no value instead of wrapping to 0. A
  // leading plus is allowed, but only with digits after it.
  const std::vector<Case> cases = {
      {"0", 0},
      {"26214400", 26214400},
      {"+5", 5},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
      {"5x", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length_value(c.v), c.n) << c.v;
}

TEST(StoredFiles, PathsAndDeletion) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "uploads");
  const std::string id(32, 'a');
  EXPECT_EQ(attachment_file_path(tmp.path(), id), tmp.path() / "uploads" / id);
  // An id is exactly 32 lower-case hex digits. The last entry has the right length (3 + 29), so
  // only the character check can refuse it.
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), "A" + std::string(31, 'a'),
                          "g" + std::string(31, 'a'), "../" + std::string(29, 'a')}) {
    EXPECT_EQ(attachment_file_path(tmp.path(), bad), std::nullopt) << bad;
  }
  EXPECT_EQ(image_file_path(tmp.path(), "42-0123456789abcdef"), tmp.path() / "uploads" / "avatars" / "42-0123456789abcdef");
  for (std::string bad : {std::string(), std::string("a.png"), std::string("../x"), std::string(65, 'a')}) {
    EXPECT_EQ(image_file_path(tmp.path(), bad), std::nullopt) << bad;
  }
  std::ofstream(tmp.path() / "uploads" / id) << "x";
  // The list also holds a valid id without a file and a malformed one. The call must get through
  // both without throwing.
  delete_attachment_files(tmp.path(), {id, std::string(32, 'b'), "not-an-id"});
  EXPECT_FALSE(fs::exists(tmp.path() / "uploads" / id));
}

}  // namespace
}  // namespace korvo::files
