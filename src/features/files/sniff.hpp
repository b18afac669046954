#pragma once
// Type detection from the first bytes of a file.
#include <optional>
#include <string_view>

namespace korvo::files {

// "image/png", "image/jpeg", "image/gif" or "image/webp" by their signatures; none otherwise.
std::optional<std::string_view> sniff_image_mime(std::string_view head);

// Five audio types, some only together with the file name's ending (ASCII letters compared
// without case); none otherwise.
std::optional<std::string_view> sniff_audio_mime(std::string_view head, std::string_view filename);

}  // namespace korvo::files
