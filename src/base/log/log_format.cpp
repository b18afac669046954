// Text forms of events: the one-line message of the capture, and the output line of the
// file and the console.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/log/log_detail.hpp"

namespace korvo::log::detail {
namespace {

template <class T>
void append_int(std::string& out, T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest text that reads back as the same double, in the form a debug print uses:
// plain decimals between 1e-4 and 1e16 (always with a fraction, so 2 reads "2.0"), and
// exponent form with a bare exponent ("1e16", "1.5e-7") outside that range.
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    auto e = s.find('e');
    out.append(s.substr(0, e));
    out += 'e';
    auto exp = s.substr(e + 1);
    if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
    if (!exp.empty() && exp.front() == '-') {
      out += '-';
      exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  out.append(s);
  if (s.find('.') == std::string_view::npos) out += ".0";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

void append_value(std::string& out, const FieldValue& value) {
  switch (value.kind) {
    case FieldValue::Kind::Text:
    case FieldValue::Kind::Debug: out.append(value.text); return;
    case FieldValue::Kind::Int: append_int(out, value.i); return;
    case FieldValue::Kind::Uint: append_int(out, value.u); return;
    case FieldValue::Kind::Float: append_float(out, value.f); return;
    case FieldValue::Kind::Bool: out += value.b ? "true" : "false"; return;
  }
}

void LogMessageVisitor::visit_message(std::string_view message) {
  text_.insert(0, message);
  saw_message_ = true;
}

void LogMessageVisitor::visit_field(std::string_view name, const FieldValue& value) {
  if (name == "message") {
    std::string v;
    append_value(v, value);
    visit_message(v);
    return;
  }
  text_ += ' ';
  if (colour_) {
    text_ += kItalic;
    text_ += name;
    text_ += kReset;
    text_ += kDim;
    text_ += '=';
    text_ += kReset;
  } else {
    text_ += name;
    text_ += '=';
  }
  append_value(text_, value);
}

namespace {
LogMessageVisitor visit_event(std::optional<std::string_view> message, std::span<const Field> fields,
                              bool colour) {
  LogMessageVisitor v(colour);
  if (message) v.visit_message(*message);
  for (const auto& f : fields) v.visit_field(f.name, f.value);
  return v;
}
}  // namespace

std::string format_message(std::optional<std::string_view> message, std::span<const Field> fields) {
  return visit_event(message, fields, false).take();
}

std::string format_timestamp(SysTime t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss tod{us - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()), static_cast<long long>(tod.subseconds().count()));
  return buf;
}

std::string format_line(SysTime t, Level level, std::optional<std::string_view> target,
                        std::optional<std::string_view> message, std::span<const Field> fields, bool colour) {
  std::string out;
  out.reserve(96);
  if (colour) out += kDim;
  out += format_timestamp(t);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += level_colour(level);
  auto word = level_upper(level);
  out.append(5 - std::min<std::size_t>(5, word.size()), ' ');
  out += word;
  if (colour) out += kReset;
  if (target) {
    out += ' ';
    out += *target;
    out += ':';
  }
  auto body = visit_event(message, fields, colour);
  // Without a message the text already begins with the blank before its first field.
  if (body.saw_message()) out += ' ';
  out += body.take();
  return out;
}

std::string log_file_name(SysTime t) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(t)};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*s.%04d-%02u-%02u.%.*s", static_cast<int>(kFilePrefix.size()),
                kFilePrefix.data(), static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(kFileSuffix.size()), kFileSuffix.data());
  return buf;
}

}  // namespace korvo::log::detail
