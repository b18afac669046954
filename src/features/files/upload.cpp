#include "features/files/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/blocking.hpp"
#include "base/unicode_text.hpp"

namespace korvo::files {

namespace {

constexpr std::size_t kWriteBatch = 256 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes the descriptor if the coroutine ends early (the connection went away).
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::error_code write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

boost::asio::awaitable<void> remove_file_quietly(boost::asio::thread_pool& pool, std::filesystem::path path) {
  auto job1 = [p = std::move(path)] {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    return 0;
  };
  co_await on_blocking_pool(pool, std::move(job1));
}

boost::asio::awaitable<std::expected<UploadedFile, ApiError>> write_upload_stream(http::BodySource& body,
                                                                                 std::filesystem::path path,
                                                                                 std::uint64_t cap,
                                                                                 boost::asio::thread_pool& pool) {
  auto fd = std::make_shared<Fd>();
  std::optional<ApiError> failure;
  UploadedFile out;
  out.head.reserve(16);

  auto job2 = [&path, fd]() -> std::error_code {
    // Attachments of direct messages and hidden channels among them: the owner's only.
    fd->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return fd->fd < 0 ? last_error() : std::error_code();
  };
  auto opened = co_await on_blocking_pool(pool, std::move(job2));
  if (!opened || *opened) {
    failure = opened ? ApiError::from_io(*opened) : ApiError::internal();
  }

  std::string pending;
  auto flush_pending = [&]() -> boost::asio::awaitable<bool> {
    if (pending.empty()) co_return true;
    auto job3 = [fd, &pending]() { return write_all(fd->fd, pending.data(), pending.size()); };
    auto written = co_await on_blocking_pool(
        pool, std::move(job3));
    pending.clear();
    if (!written || *written) {
      failure = written ? ApiError::from_io(*written) : ApiError::internal();
      co_return false;
    }
    co_return true;
  };

  while (!failure) {
    auto chunk = co_await body.next();
    if (chunk.kind == http::BodyChunk::Kind::Error) {
      failure = ApiError(ErrorKind::BadRequest, "Upload abgebrochen");
      break;
    }
    if (chunk.kind == http::BodyChunk::Kind::End) break;
    out.size += chunk.data.size();
    if (out.size > cap) {
      failure = ApiError(ErrorKind::TooLarge, "Datei ist größer als " + std::to_string(cap >> 20) + " MB");
      break;
    }
    if (out.head.size() < 16) out.head.append(chunk.data.substr(0, 16 - out.head.size()));
    pending.append(chunk.data);
    if (pending.size() >= kWriteBatch && !co_await flush_pending()) break;
  }
  if (!failure && co_await flush_pending()) {
    auto job4 = [fd]() -> std::error_code {
      if (::fsync(fd->fd) != 0) return last_error();
      int f = fd->fd;
      fd->fd = -1;
      if (::close(f) != 0) return last_error();
      return {};
    };
    auto synced = co_await on_blocking_pool(pool, std::move(job4));
    if (!synced || *synced) failure = synced ? ApiError::from_io(*synced) : ApiError::internal();
  }
  if (!failure) co_return out;

  auto job5 = [fd, &path] {
    if (fd->fd >= 0) {
      ::close(fd->fd);
      fd->fd = -1;
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return 0;
  };
  co_await on_blocking_pool(pool, std::move(job5));
  co_return std::unexpected(std::move(*failure));
}

std::optional<std::uint64_t> parse_content_length_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (c != 0x09 && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> parse_content_length(const boost::beast::http::fields& headers) {
  auto it = headers.find(boost::beast::http::field::content_length);
  if (it == headers.end()) return std::nullopt;
  return parse_content_length_value(std::string_view(it->value().data(), it->value().size()));
}

std::string sanitize_filename(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(name, i);
    if (is_control_char(cp)) continue;
    switch (cp) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|':
        cleaned += '_';
        break;
      default:
        cleaned.append(name.substr(start, i - start));
    }
  }
  std::string trimmed = trim_white_space(cleaned);
  std::string_view t(trimmed);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  std::string result = truncate_chars(t, 120);
  if (result.empty()) return "datei";
  return result;
}

}  // namespace korvo::files
