#pragma once
// Stored files in the data folder: attachment and image names, their paths, their removal.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {
struct AppState;
}

namespace korvo::files {

// Exactly 32 characters of 0-9 and a-f.
bool is_attachment_id(std::string_view id);
// <data>/uploads/<id>, or none for an id that breaks the id rule. Touches no file.
std::optional<std::filesystem::path> attachment_file_path(const std::filesystem::path& data_dir, std::string_view id);
std::optional<std::filesystem::path> attachment_file_path(const AppState& state, std::string_view id);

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

}  // namespace korvo::files
