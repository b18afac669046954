#include "state/files.hpp"

#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "state/app_state.hpp"

namespace korvo::files {

bool is_attachment_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::filesystem::path> attachment_file_path(const std::filesystem::path& data_dir, std::string_view id) {
  if (!is_attachment_id(id)) return std::nullopt;
  return data_dir / "uploads" / std::string(id);
}

std::optional<std::filesystem::path> attachment_file_path(const AppState& state, std::string_view id) {
  return attachment_file_path(state.data_dir, id);
}

void delete_attachment_files(const std::filesystem::path& data_dir, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto path = attachment_file_path(data_dir, id);
    if (!path) continue;
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      std::string err = std::strerror(errno);
      log::warn("quill_server::files", "could not delete attachment", {{"error", err}, {"file", id}});
    }
  }
}

void delete_attachment_files(const AppState& state, const std::vector<std::string>& ids) {
  delete_attachment_files(state.data_dir, ids);
}

bool is_image_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<std::filesystem::path> image_file_path(const std::filesystem::path& data_dir, std::string_view name) {
  if (!is_image_name(name)) return std::nullopt;
  return data_dir / "uploads" / "avatars" / std::string(name);
}

std::optional<std::filesystem::path> image_file_path(const AppState& state, std::string_view name) {
  return image_file_path(state.data_dir, name);
}

void remove_image_file(const AppState& state, std::string_view name) {
  auto path = image_file_path(state, name);
  if (!path) return;
  (void)::unlink(path->c_str());
}

}  // namespace korvo::files
