#include "features/files/sniff.hpp"

#include <string>

namespace korvo::files {

namespace {
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool at(std::string_view s, std::size_t pos, std::string_view what) {
  return s.size() >= pos + what.size() && s.substr(pos, what.size()) == what;
}
bool ends(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && std::string_view(s).substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

std::optional<std::string_view> sniff_image_mime(std::string_view h) {
  using namespace std::string_view_literals;
  if (h.size() >= 8 && starts(h, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (h.size() >= 3 && starts(h, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (h.size() >= 6 && (starts(h, "GIF87a") || starts(h, "GIF89a"))) return "image/gif";
  if (h.size() >= 12 && starts(h, "RIFF") && at(h, 8, "WEBP")) return "image/webp";
  return std::nullopt;
}

std::optional<std::string_view> sniff_audio_mime(std::string_view h, std::string_view filename) {
  using namespace std::string_view_literals;
  std::string name(filename);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (h.size() >= 4 && starts(h, "\x1a\x45\xdf\xa3"sv) && (ends(name, ".weba") || ends(name, ".opus"))) {
    return "audio/webm";
  }
  if (h.size() >= 4 && starts(h, "OggS")) return "audio/ogg";
  if (h.size() >= 3 && starts(h, "ID3")) return "audio/mpeg";
  if (h.size() >= 2 && static_cast<unsigned char>(h[0]) == 0xff && static_cast<unsigned char>(h[1]) >= 0xe0 &&
      ends(name, ".mp3")) {
    return "audio/mpeg";
  }
  if (h.size() >= 12 && starts(h, "RIFF") && at(h, 8, "WAVE")) return "audio/wav";
  if (h.size() >= 12 && at(h, 4, "ftyp") && ends(name, ".m4a")) return "audio/mp4";
  return std::nullopt;
}

}  // namespace korvo::files
