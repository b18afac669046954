#pragma once
// Answering with a stored file: the streaming file response, image answers, and the header
// forms of a download.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/message.hpp"

namespace boost::asio {
class thread_pool;
}

namespace korvo {
struct AppState;
}

namespace korvo::files {

// The RFC 5987 form of a file name: A-Z a-z 0-9 - . _ ~ as they are, every other byte %XX.
std::string encode_filename_star(std::string_view name);

// Whether a text may stand as a header value (no control byte but TAB, no 0x7F).
bool is_valid_header_value(std::string_view v);

// 200 with the file streamed, or NOT_FOUND "Datei nicht gefunden" when it cannot be opened.
// content-length is the size of the file actually opened, so a file changed on disk since
// its row was written never makes the answer announce a wrong length.
http::Response file_response(const std::filesystem::path& path, std::string_view content_type,
                             std::optional<std::string_view> disposition, boost::asio::thread_pool* pool);

// The image with its detected type, or NOT_FOUND "Bild nicht gefunden".
http::Response serve_image(const AppState& state, std::string_view name);

}  // namespace korvo::files
