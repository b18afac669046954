#pragma once
// Stored files: attachment paths, the streaming file response, image names and paths.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace korvo {
struct AppState;
}

namespace korvo::files {

// Exactly 32 characters of 0-9 and a-f.
bool is_attachment_id(std::string_view id);
// <data>/uploads/<id>, or none for an id that breaks the id rule. Touches no file.
std::optional<std::filesystem::path> attachment_file_path(const std::filesystem::path& data_dir, std::string_view id);
std::optional<std::filesystem::path> attachment_file_path(const AppState& state, std::string_view id);

// The RFC 5987 form of a file name: A-Z a-z 0-9 - . _ ~ as they are, every other byte %XX.
std::string encode_filename_star(std::string_view name);

// Whether a text may stand as a header value (no control byte but TAB, no 0x7F).
bool is_valid_header_value(std::string_view v);

// 200 with the file streamed, or NOT_FOUND "Datei nicht gefunden" when it cannot be opened.
// content-length is the size of the file actually opened, so a file changed on disk since
// its row was written never makes the answer announce a wrong length.
http::Response file_response(const std::filesystem::path& path, std::string_view content_type,
                             std::optional<std::string_view> disposition, boost::asio::thread_pool* pool);

// Deletes the files of attachments whose rows are gone; a missing file is fine, any other
// failure is logged. Blocking; never fails.
void delete_attachment_files(const AppState& state, const std::vector<std::string>& ids);
void delete_attachment_files(const std::filesystem::path& data_dir, const std::vector<std::string>& ids);

// 1 to 64 characters of A-Z a-z 0-9 and '-'.
bool is_image_name(std::string_view name);
// <data>/uploads/avatars/<name>, or none for an invalid name. Touches no file.
std::optional<std::filesystem::path> image_file_path(const std::filesystem::path& data_dir, std::string_view name);
std::optional<std::filesystem::path> image_file_path(const AppState& state, std::string_view name);

// Deletes the image file; every failure is ignored.
void remove_image_file(const AppState& state, std::string_view name);

// The image with its detected type, or NOT_FOUND "Bild nicht gefunden".
http::Response serve_image(const AppState& state, std::string_view name);

}  // namespace korvo::files
