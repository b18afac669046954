#pragma once
// The CORS headers that every answer of the server carries (the OPTIONS preflight has its own
// set in the router): any origin, and the Vary list of the headers a preflight looks at. The
// route table adds them to what its handlers and fallbacks answer; the gateway adds them to the
// answers it writes itself on the upgrade path (its refusals and the protocol switch).
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include "net/http/message.hpp"

namespace korvo::http {

inline constexpr std::string_view kCorsAllowOrigin = "*";
inline constexpr std::string_view kCorsVary =
    "origin, access-control-request-method, access-control-request-headers";

// The origin replaces any earlier value; the Vary list goes beside any vary the answer has.
inline void add_cors_headers(Response& res) {
  res.set("access-control-allow-origin", kCorsAllowOrigin);
  res.add("vary", kCorsVary);
}

inline void add_cors_headers(boost::beast::http::fields& fields) {
  fields.set(boost::beast::http::field::access_control_allow_origin, kCorsAllowOrigin);
  fields.insert(boost::beast::http::field::vary, kCorsVary);
}

}  // namespace korvo::http
