// The configuration file reader: arbitrary bytes as server.toml. Whatever the text, reading it
// gives a configuration or an error text, and a configuration written back out reads back as
// the same configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "config/toml.hpp"
#include "base/unicode_text.hpp"

using namespace korvo::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The TOML layer alone, with the operator's error frame for whatever it refuses.
  const std::string_view body = toml::strip_bom(text);
  if (korvo::is_valid_utf8(body)) {
    auto doc = toml::parse(body);
    if (!doc) (void)toml::render_error(body, doc.error());
  }

  // The whole configuration reader.
  auto read = parse_text(text);
  if (auto* cfg = std::get_if<Config>(&read)) {
    (void)validate(*cfg);
    const std::string written = render(*cfg);
    auto again = parse_text(written);
    auto* back = std::get_if<Config>(&again);
    if (back == nullptr || !(*back == *cfg)) std::abort();  // what we write, we must read back
  }
  return 0;
}
