#include "features/files/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "features/files/sniff.hpp"
#include "net/http/errors.hpp"
#include "state/app_state.hpp"
#include "state/files.hpp"

namespace korvo::files {

namespace {

struct ScopedFd {
  int fd = -1;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

http::Response not_found(std::string_view noun) {
  return http::error_response(ApiError::not_found(noun));
}

}  // namespace

std::string encode_filename_star(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool is_valid_header_value(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != 0x09) || c == 0x7f) return false;
  }
  return true;
}

http::Response file_response(const std::filesystem::path& path, std::string_view content_type,
                             std::optional<std::string_view> disposition, boost::asio::thread_pool* pool) {
  ScopedFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return not_found("Datei");
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return not_found("Datei");
  auto size = static_cast<std::uint64_t>(st.st_size);
  http::Response res(200);
  res.set("content-type", is_valid_header_value(content_type) ? content_type : "application/octet-stream");
  res.set("content-length", std::to_string(size));
  res.set("x-content-type-options", "nosniff");
  res.set("content-security-policy", "default-src 'none'; sandbox");
  res.set("cache-control", "private, max-age=31536000, immutable");
  if (disposition && is_valid_header_value(*disposition)) res.set("content-disposition", *disposition);
  res.file = std::make_shared<http::FileBody>(fd.release(), size, pool);
  return res;
}

http::Response serve_image(const AppState& state, std::string_view name) {
  auto path = image_file_path(state, name);
  if (!path) return not_found("Bild");
  std::string head(16, '\0');
  {
    ScopedFd fd{::open(path->c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) return not_found("Bild");
    ssize_t n;
    do {
      n = ::read(fd.fd, head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return not_found("Bild");
    head.resize(static_cast<std::size_t>(n));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return not_found("Bild");
  }
  auto mime = sniff_image_mime(head);
  if (!mime) return not_found("Bild");
  return file_response(*path, *mime, std::nullopt, &state.blocking);
}

}  // namespace korvo::files
