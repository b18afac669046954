#pragma once
// Compact JSON text as clients receive it: no white space between tokens; strings escape only
// the quotation mark, the backslash and U+0000..U+001F (\b \t \n \f \r, else \u00xx in lower
// case), so the slash and every non-ASCII character stay plain UTF-8; numbers are written in
// their shortest form (integers in decimal, floats as de::shortest_float_text, non-finite floats
// as null). Objects of nlohmann::json are sorted maps, so their keys come out in byte order.
//
// Writers that need their own member order (an event frame, a record written field by field)
// compose the pieces below instead of building a value.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace korvo::json {

// Appends the compact text of v. Bytes of a string that are no valid UTF-8 are written as
// U+FFFD, so the output is always valid UTF-8.
void write(std::string& out, const nlohmann::json& v);
std::string dump(const nlohmann::json& v);

// Appends s as a JSON string, quotes included.
void write_string(std::string& out, std::string_view s);
void write_int(std::string& out, std::int64_t v);
void write_uint(std::string& out, std::uint64_t v);
void write_float(std::string& out, double v);

}  // namespace korvo::json
