// Prints the mean time of one password hash with the server's Argon2id settings, in ms:
//   argon2_time [rounds]
// With a thread count it runs that many hashes side by side instead and prints how many
// hashes per second they finish together: the hash is memory-bound, so N processors do
// less than N times one hash's rate.
//   argon2_time rounds threads
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/password/password.hpp"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds < 1) rounds = 1;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 0;
  auto t0 = std::chrono::steady_clock::now();
  if (threads > 0) {
    std::vector<std::thread> pool;
    bool ok = true;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&ok, rounds] {
        for (int i = 0; i < rounds; ++i) {
          if (!korvo::auth::hash_password("benchmark-password")) ok = false;
        }
      });
    }
    for (auto& t : pool) t.join();
    if (!ok) return 1;
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    std::printf("%.1f\n", threads * rounds / took.count());
    return 0;
  }
  for (int i = 0; i < rounds; ++i) {
    if (!korvo::auth::hash_password("benchmark-password")) return 1;
  }
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
  std::printf("%.2f\n", took.count() / rounds);
  return 0;
}
