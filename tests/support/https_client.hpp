#pragma once
// A blocking HTTP/1.1 client over TLS (certificate not verified) or plain TCP, for tests.
#include <optional>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

namespace korvo::test {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct ClientResult {
  std::optional<HttpResponse> response;
  std::string error;
  std::string peer_fingerprint;  // SHA-256 of the server certificate's DER, upper-case hex (TLS only)
};

ClientResult http_request(const std::string& host, unsigned short port, bool tls, boost::beast::http::verb method,
                          const std::string& target, const std::string& body = {});

}  // namespace korvo::test
