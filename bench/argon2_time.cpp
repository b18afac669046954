// Prints the mean time of one password hash with the server's Argon2id settings, in ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/password.hpp"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds < 1) rounds = 1;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!korvo::auth::hash_password("benchmark-password")) return 1;
  }
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
  std::printf("%.2f\n", took.count() / rounds);
  return 0;
}
