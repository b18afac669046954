#pragma once
// What a route handler sees of a request and what it answers, the same for HTTP/1.1 and
// HTTP/2: the request head, its body as a stream of chunks, and a response whose body is a
// text or an open file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

namespace korvo::http {

struct RequestHead {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string method_text;
  std::string path;                  // the target up to '?'
  std::optional<std::string> query;  // after the first '?'
  boost::beast::http::fields headers;
  unsigned version = 11;  // 10, 11 or 20
  boost::asio::ip::tcp::endpoint peer;
  // Whether the declared body is known to be empty (no body framing at all).
  bool body_known_empty = false;
};

struct BodyChunk {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  std::string_view data;  // valid until the next call
};

// The request body as it arrives. The first read tells a client waiting on
// "Expect: 100-continue" to go on.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<BodyChunk> next() = 0;
};

// An open file sent as a response body: `size` bytes from offset 0.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t size, boost::asio::thread_pool* pool) : fd_(fd), size_(size), pool_(pool) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  std::uint64_t size() const { return size_; }
  // Reads up to buf.size() bytes at offset (on the blocking pool when one is given);
  // 0 at the end of the file, negative on a read error.
  boost::asio::awaitable<long> read_at(std::uint64_t offset, char* buf, std::size_t len);

 private:
  int fd_;
  std::uint64_t size_;
  boost::asio::thread_pool* pool_;
};

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;
  std::shared_ptr<FileBody> file;  // when set, the body is the file

  Response() = default;
  explicit Response(unsigned s) : status(s) {}

  // Replaces every header of the name by one with this value.
  void set(std::string_view name, std::string_view value);
  // Adds a header, keeping others of the same name.
  void add(std::string_view name, std::string_view value);
  const std::string* get(std::string_view name) const;
  std::uint64_t content_length() const { return file ? file->size() : body.size(); }
};

Response text_response(unsigned status, std::string body);
Response json_response(unsigned status, std::string body);

}  // namespace korvo::http
