#include "app/cli.hpp"

namespace korvo::cli {

std::string usage_text() {
  std::string s;
  s += "Korvo-Server ";
  s += kVersion;
  s += "\n\nAufruf:\n";
  s += "  korvo-server [--data <verzeichnis>]\n";
  s += "  korvo-server init [--data <verzeichnis>]\n";
  s += "  korvo-server backup [--data <verzeichnis>]\n";
  s += "  korvo-server restore <datei> [--data <verzeichnis>]\n";
  s += "\n";
  s += "Standard-Datenverzeichnis: ./korvo-data (oder Umgebungsvariable KORVO_DATA; ein vorhandener Ordner "
       "./quillcast-data wird weiter benutzt)\n";
  return s;
}

std::filesystem::path default_data_dir(
    const std::function<std::optional<std::string>(const char*)>& getenv,
    const std::function<bool(const std::filesystem::path&)>& exists) {
  if (auto v = getenv("KORVO_DATA")) return std::filesystem::path(*v);
  if (auto v = getenv("QUILLCAST_DATA")) return std::filesystem::path(*v);
  if (exists("quillcast-data")) return std::filesystem::path("quillcast-data");
  return std::filesystem::path("korvo-data");
}

std::expected<CliArgs, std::string> parse_args(const std::vector<std::string>& args,
                                               std::filesystem::path default_dir) {
  CliArgs out;
  out.data_dir = std::move(default_dir);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "run") {
      out.command = Command::Run;
    } else if (a == "init") {
      out.command = Command::Init;
    } else if (a == "backup") {
      out.command = Command::Backup;
    } else if (a == "restore") {
      if (i + 1 >= args.size()) return std::unexpected("restore erwartet eine Sicherungsdatei");
      out.command = Command::Restore;
      out.restore_file = std::filesystem::path(args[++i]);
    } else if (a == "-d" || a == "--data") {
      if (i + 1 >= args.size()) return std::unexpected("--data erwartet ein Verzeichnis");
      out.data_dir = std::filesystem::path(args[++i]);
    } else if (a == "-h" || a == "--help") {
      out.command = Command::Help;
    } else if (a == "-V" || a == "--version") {
      out.command = Command::Version;
    } else {
      return std::unexpected("Unbekanntes Argument: " + a);
    }
  }
  return out;
}

}  // namespace korvo::cli
