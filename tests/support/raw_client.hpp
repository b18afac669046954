#pragma once
// A client that sends raw bytes to the server (over TLS, certificate not verified, or plain
// TCP) and collects whatever comes back, for requests no well-behaved client would send.
#include <chrono>
#include <string>
#include <vector>

namespace korvo::test {

struct RawReply {
  std::string bytes;    // everything the server sent
  bool closed = false;  // the server ended the connection (rather than the wait running out)
  std::string error;    // connect or handshake failure
};

// Sends the request and reads until the server closes the connection or `wait` has passed.
RawReply raw_exchange(unsigned short port, bool tls, const std::string& request,
                      std::chrono::milliseconds wait = std::chrono::seconds(10));

// The status codes of the HTTP/1.1 responses in the bytes, in order.
std::vector<int> response_statuses(const std::string& bytes);

}  // namespace korvo::test
