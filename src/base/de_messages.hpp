#pragma once
// The wording of a failed read of structured input (server.toml, JSON request records).
// Every reader in the system reports its failures in these forms, so operators and clients
// see one vocabulary whatever the input format:
//   invalid type: {unexpected}, expected {expectation}
//   invalid value: {unexpected}, expected {expectation}
//   invalid length {n}, expected {expectation}
//   missing field `{name}`          duplicate field `{name}`
//   unknown variant `{v}`, expected one of `a`, `b`, `c`
// The {unexpected} part describes the value found: its kind and, for a scalar, its value.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace korvo::de {

// Descriptions of the value found.
std::string unexpected_string(std::string_view s);  // string "a\"b"
std::string unexpected_integer(std::int64_t v);     // integer `-1`
std::string unexpected_unsigned(std::uint64_t v);   // integer `5`
std::string unexpected_float(double v);             // floating point `7878.0`
std::string unexpected_bool(bool v);                // boolean `true`
std::string unexpected_sequence();                  // sequence
std::string unexpected_map();                       // map
std::string unexpected_datetime();                  // datetime
std::string unexpected_null();                      // null

// The message forms.
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::uint64_t len, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
std::string unknown_field(std::string_view field, std::initializer_list<std::string_view> expected);
// The same with a list known only at run time.
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

// A double in the shortest plain decimal form that reads back as the same value, never with
// an exponent; a whole number keeps ".0" (10.0, 0.25, 0.0000001, 100000000000000000000.0).
// Non-finite values read "inf", "-inf" and "NaN".
std::string float_text(double v);

// A double in the shortest form that reads back as the same value, as the JSON side writes
// numbers and describes them in its messages: plain decimal from 0.00001 up to below 1e16 (a
// whole number keeps ".0": 1.0, 100.0, 0.001234), otherwise the shortest digits with an
// exponent and no plus sign (1e20, 1.5e-7, 1.8446744073709552e19). Non-finite values read
// "inf", "-inf" and "NaN".
std::string shortest_float_text(double v);
// The JSON reader's description of a float: floating point `1e20`.
std::string unexpected_json_float(double v);

// A text in double quotes with backslash escapes for the quote, the backslash and control
// characters (\t, \r, \n, \0, otherwise \u{hex}), as the value descriptions show it.
std::string quoted_debug(std::string_view s);

}  // namespace korvo::de
