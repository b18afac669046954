#pragma once
// The command line and the default data folder.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::cli {

// The project version from the build (CMake's project version).
inline constexpr std::string_view kVersion = KORVO_VERSION;

enum class Command { Run, Init, Backup, Restore, Help, Version };

struct CliArgs {
  Command command = Command::Run;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> restore_file;
};

// The nine lines of the usage text, each ended by a line feed.
std::string usage_text();

// KORVO_DATA, else QUILLCAST_DATA (even when empty), else an existing ./quillcast-data,
// else ./korvo-data. getenv returns nullopt for an unset variable.
std::filesystem::path default_data_dir(
    const std::function<std::optional<std::string>(const char*)>& getenv,
    const std::function<bool(const std::filesystem::path&)>& exists);

// Reads the arguments after the program name; the first error ends the parse.
std::expected<CliArgs, std::string> parse_args(const std::vector<std::string>& args,
                                               std::filesystem::path default_dir);

}  // namespace korvo::cli
