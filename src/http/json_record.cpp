#include "http/json_record.hpp"

#include <nlohmann/json.hpp>

#include "lib/de_messages.hpp"

namespace korvo::http {

namespace {

using json = nlohmann::json;

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return de::unexpected_null();
    case json::value_t::boolean: return de::unexpected_bool(v.get<bool>());
    case json::value_t::number_integer: return de::unexpected_integer(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return de::unexpected_unsigned(v.get<std::uint64_t>());
    case json::value_t::number_float: return de::unexpected_float(v.get<double>());
    case json::value_t::string: return de::unexpected_string(v.get_ref<const std::string&>());
    case json::value_t::array: return de::unexpected_sequence();
    default: return de::unexpected_map();
  }
}

std::string line_col(std::string_view body, std::size_t byte) {
  std::size_t line = 1, col = 0;
  for (std::size_t i = 0; i < byte && i < body.size(); ++i) {
    if (body[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(col);
}

// Reads one member value for its field; sets `out` or returns the error text.
std::optional<std::string> read_value(const json& v, FieldKind kind, std::optional<std::string>& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return std::nullopt;
  }
  if (v.is_null() && kind == FieldKind::OptionalText) {
    out.reset();
    return std::nullopt;
  }
  return de::invalid_type(describe(v), "a string");
}

}  // namespace

std::expected<RecordValues, std::string> read_record(std::string_view body, const RecordSpec& desc) {
  std::vector<std::pair<std::string, json>> members;
  std::string pending_key;
  json doc;
  try {
    doc = json::parse(body.begin(), body.end(), [&](int depth, json::parse_event_t event, json& parsed) {
      if (depth != 1) return true;
      switch (event) {
        case json::parse_event_t::key:
          pending_key = parsed.get<std::string>();
          break;
        case json::parse_event_t::value:
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
          members.emplace_back(pending_key, parsed);
          break;
        default:
          break;
      }
      return true;
    });
  } catch (const json::parse_error& e) {
    if (e.byte > body.size()) return std::unexpected("EOF while parsing a value at " + line_col(body, body.size()));
    return std::unexpected("invalid JSON at " + line_col(body, e.byte == 0 ? 0 : e.byte - 1));
  }

  const std::string expecting = "struct " + std::string(desc.name);
  RecordValues values(desc.fields.size());

  if (doc.is_object()) {
    std::vector<bool> seen(desc.fields.size(), false);
    for (auto& [key, value] : members) {
      for (std::size_t f = 0; f < desc.fields.size(); ++f) {
        if (desc.fields[f].name != key) continue;
        if (seen[f]) return std::unexpected(de::duplicate_field(key));
        seen[f] = true;
        if (auto err = read_value(value, desc.fields[f].kind, values[f])) return std::unexpected(*err);
      }
    }
    for (std::size_t f = 0; f < desc.fields.size(); ++f) {
      if (seen[f]) continue;
      switch (desc.fields[f].kind) {
        case FieldKind::Text: return std::unexpected(de::missing_field(desc.fields[f].name));
        case FieldKind::OptionalText: values[f].reset(); break;
        case FieldKind::DefaultText: values[f] = std::string(); break;
      }
    }
    return values;
  }

  if (doc.is_array()) {
    const std::string with_len = expecting + " with " + std::to_string(desc.fields.size()) + " elements";
    for (std::size_t f = 0; f < desc.fields.size(); ++f) {
      if (f >= doc.size()) {
        if (desc.fields[f].kind == FieldKind::DefaultText) {
          values[f] = std::string();
          continue;
        }
        return std::unexpected(de::invalid_length(doc.size(), with_len));
      }
      if (auto err = read_value(doc[f], desc.fields[f].kind, values[f])) return std::unexpected(*err);
    }
    if (doc.size() > desc.fields.size()) return std::unexpected(std::string("trailing characters"));
    return values;
  }

  return std::unexpected(de::invalid_type(describe(doc), expecting));
}

}  // namespace korvo::http
