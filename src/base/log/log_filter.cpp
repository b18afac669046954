// Which events pass: directives of the form "level" or "target=level", where the directive
// with the longest target that prefixes the event's target decides.
#include <algorithm>
#include <cstdio>
#include <string>

#include "base/log/log_detail.hpp"

namespace korvo::log::detail {
namespace {

// The result is a view into s, so it lives only as long as the caller's text; blank-only input
// gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
  });
}

// Splits at commas and hands every non-blank directive to fn.
template <class Fn>
void for_each_directive(std::string_view text, Fn&& fn) {
  // With no comma left, substr(0, npos) takes the whole rest, so the last piece is handled before
  // the loop ends. "info, ,a=warn" calls fn twice, with "info" and "a=warn".
  while (true) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    if (!part.empty()) fn(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

void stderr_sink(std::string_view text) {
  std::string line(text);
  // The line end joins the text first so that a notice goes out in a single fwrite.
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::uint8_t> parse_threshold(std::string_view word) {
  // Folds ASCII letters by hand, so the result does not depend on the process locale.
  std::string lower(word);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "off") return kOff;
  if (lower == "error") return static_cast<std::uint8_t>(Level::Error);
  if (lower == "warn") return static_cast<std::uint8_t>(Level::Warn);
  if (lower == "info") return static_cast<std::uint8_t>(Level::Info);
  if (lower == "debug") return static_cast<std::uint8_t>(Level::Debug);
  if (lower == "trace") return static_cast<std::uint8_t>(Level::Trace);
  return std::nullopt;
}

std::expected<Directive, std::string> parse_directive(std::string_view text) {
  text = trim(text);
  // Only the first '=' splits: "a=b=c" gives the word "b=c", which is refused as a level. An empty
  // side is refused too, as in "=warn" or "a=".
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    auto t = parse_threshold(text);
    if (!t) return std::unexpected("invalid level `" + std::string(text) + "`");
    return Directive{std::nullopt, *t};
  }
  auto target = trim(text.substr(0, eq));
  auto word = trim(text.substr(eq + 1));
  if (!valid_target(target)) return std::unexpected("invalid target `" + std::string(target) + "`");
  auto t = parse_threshold(word);
  if (!t) return std::unexpected("invalid level `" + std::string(word) + "`");
  return Directive{std::string(target), *t};
}

void Filter::add(Directive d) {
  if (!d.target) {
    // The last bare level wins: "info,debug" leaves debug.
    default_threshold_ = d.threshold;
    return;
  }
  for (auto& [t, th] : targets_) {
    if (t == *d.target) {
      th = d.threshold;
      return;
    }
  }
  // Inserting before the first shorter target keeps the list longest first, which enabled() relies
  // on. Equal lengths need no order, since two different targets of one length cannot both prefix
  // the same event target.
  auto pos = std::find_if(targets_.begin(), targets_.end(),
                          [&](const auto& e) { return e.first.size() < d.target->size(); });
  targets_.insert(pos, {std::move(*d.target), d.threshold});
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter f;
  std::optional<std::string> error;
  for_each_directive(text, [&](std::string_view part) {
    // for_each_directive cannot stop early, so the remaining parts are skipped here and the first
    // error is the one returned.
    if (error) return;
    auto d = parse_directive(part);
    if (!d) {
      error = d.error();
      return;
    }
    f.add(std::move(*d));
  });
  if (error) return std::unexpected(*error);
  return f;
}

Filter Filter::parse_lenient(std::string_view text, const ErrorSink& notices) {
  Filter f;
  for_each_directive(text, [&](std::string_view part) {
    auto d = parse_directive(part);
    if (!d) {
      if (notices) notices("ignoring log filter directive `" + std::string(part) + "`: " + d.error());
      return;
    }
    f.add(std::move(*d));
  });
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  auto l = static_cast<std::uint8_t>(level);
  // The first match is the longest one, so it decides alone, even when it is stricter than the
  // default. With "info,korvo::turn=warn", an Info event (2) for "korvo::turn::x" fails 2 >= 3. A
  // threshold of kOff (5) lies above Error (4), so nothing passes it.
  for (const auto& [t, th] : targets_) {
    if (target.starts_with(t)) return l >= th;
  }
  return l >= default_threshold_;
}

std::uint8_t Filter::most_verbose() const {
  // This is a lower bound for the quick check in log::enabled, not a verdict: "warn,a=debug" gives
  // min(3, 1) = 1, and an Info event for another target is still refused by Filter::enabled.
  std::uint8_t m = default_threshold_;
  for (const auto& e : targets_) m = std::min(m, e.second);
  return m;
}

std::string default_filter_text(std::string_view level_text) {
  std::string text(level_text);
  // These directives come after level_text, so they replace a directive for the same target in it;
  // one for a longer target, such as "korvo::turn::x=debug", still decides for its own events.
  for (auto t : kQuietTargets) {
    text += ',';
    text += t;
    text += "=warn";
  }
  return text;
}

Filter select_filter(std::optional<std::string_view> env_value, std::string_view level_text,
                     const ErrorSink& notices) {
  // A rejected environment value is not reported: the configured level simply applies.
  if (env_value && is_valid_utf8(*env_value)) {
    if (auto f = Filter::parse(*env_value)) return std::move(*f);
  }
  return Filter::parse_lenient(default_filter_text(level_text), notices);
}

bool colour_enabled(const char* no_color_value) {
  if (no_color_value == nullptr) return true;
  std::string_view v(no_color_value);
  return v.empty() || !is_valid_utf8(v);
}

}  // namespace korvo::log::detail
