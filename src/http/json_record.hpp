#pragma once
// Reads a small JSON request record of text members from raw bytes: members in any order
// (unknown ones ignored, a known one twice refused) or a JSON array of the values in
// member order. Failures carry the reader's message ("missing field `x`", "duplicate field
// `x`", "invalid type: ..., expected ...", "invalid length N, expected struct X with M
// elements").
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::http {

enum class FieldKind {
  Text,          // required text
  OptionalText,  // text or null; may be absent from an object, not from an array
  DefaultText,   // text; absent means empty text, may be left off the end of an array
};

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
};

struct RecordSpec {
  std::string_view name;  // "LoginReq"
  std::vector<FieldSpec> fields;
};

// One value per field in field order; none for an absent or null optional field.
using RecordValues = std::vector<std::optional<std::string>>;

std::expected<RecordValues, std::string> read_record(std::string_view body, const RecordSpec& desc);

}  // namespace korvo::http
