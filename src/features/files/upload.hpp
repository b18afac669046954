#pragma once
// Streaming request bodies to disk under a byte cap, and the small rules of the upload
// route: the declared length and the stored file name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/fields.hpp>

#include "base/error/api_error.hpp"
#include "net/http/message.hpp"

namespace korvo::files {

struct UploadedFile {
  std::string head;  // the first at most 16 body bytes
  std::uint64_t size = 0;
};

// Writes the body to `path` (created or truncated), never more than `cap` bytes, then
// flushes and syncs it. On any failure the file is removed again and the error returned:
// TOO_LARGE "Datei ist größer als {cap in whole MB} MB", BAD_REQUEST "Upload abgebrochen",
// or the file-system failure. File system calls run on the blocking pool.
boost::asio::awaitable<std::expected<UploadedFile, ApiError>> write_upload_stream(http::BodySource& body,
                                                                                 std::filesystem::path path,
                                                                                 std::uint64_t cap,
                                                                                 boost::asio::thread_pool& pool);

// The Content-Length header as an unsigned number; none when missing or unreadable.
std::optional<std::uint64_t> parse_content_length(const boost::beast::http::fields& headers);
std::optional<std::uint64_t> parse_content_length_value(std::string_view value);

// The stored form of a client's file name: the last path part, without control characters,
// with "*:<>?| and '"' replaced by '_', trimmed of white space and then of dots, at most
// 120 characters; "datei" when nothing is left.
std::string sanitize_filename(std::string_view name);

// Removes a file on the blocking pool and waits; the outcome is ignored.
boost::asio::awaitable<void> remove_file_quietly(boost::asio::thread_pool& pool, std::filesystem::path path);

}  // namespace korvo::files
