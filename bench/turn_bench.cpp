// Runs only the media relay (TURN over UDP and TCP) for load measurements with coturn's
// load client: turn_bench [--port N] [--secret S] [--relay-min N] [--relay-max N]
// [--threads N] [--bind ADDR]. Prints "ready port=N" once it accepts traffic and runs until
// SIGINT or SIGTERM.
#include <boost/asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "net/turn/media_relay.hpp"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  korvo::turn::MediaSettings s;
  s.stun_enabled = true;
  s.turn_enabled = true;
  s.udp_port = 34790;
  s.bind_address = asio::ip::make_address("127.0.0.1");
  s.secret = "benchsecret0123";
  s.relay_port_min = 49160;
  s.relay_port_max = 49400;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") s.udp_port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--secret") s.secret = v;
    else if (k == "--relay-min") s.relay_port_min = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--relay-max") s.relay_port_max = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--threads") threads = static_cast<unsigned>(std::stoi(v));
    else if (k == "--bind") s.bind_address = asio::ip::make_address(v);
    else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  asio::io_context io;
  auto relay = korvo::turn::MediaRelay::start(io.get_executor(), s);
  if (!relay || !*relay) {
    std::cerr << "start failed: " << (relay ? "disabled" : relay.error().text) << "\n";
    return 1;
  }
  std::cout << "ready port=" << (*relay)->udp_port() << " tcp=" << (*relay)->tcp_available() << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    asio::co_spawn(io, (*relay)->stop(), [&](std::exception_ptr) { io.stop(); });
  });
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
