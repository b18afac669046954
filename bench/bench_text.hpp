#pragma once
// Message texts of the load tools that fill a database: sentences over a fixed vocabulary.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace korvo::bench {

// Text made of words of a fixed vocabulary; a few words are common, most are rare.
class Words {
 public:
  explicit Words(std::uint64_t seed) : rng_(seed) {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "be", "so", "fi", "de",
                                      "ga", "hu", "pe", "ri", "zo", "wa", "xe", "ju", "qua", "sch"};
    // Three syllables spell the index in base 20, so every word is distinct.
    for (int i = 0; i < 5000; ++i) {
      vocab_.push_back(std::string(syllables[i / 400]) + syllables[(i / 20) % 20] + syllables[i % 20]);
    }
  }
  const std::string& word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return vocab_[static_cast<std::size_t>(u * u * u * static_cast<double>(vocab_.size() - 1))];
  }
  const std::string& common() { return vocab_[std::uniform_int_distribution<std::size_t>(0, 4)(rng_)]; }
  const std::string& rare() { return vocab_[std::uniform_int_distribution<std::size_t>(4000, 4999)(rng_)]; }
  std::string sentence() {
    int n = std::uniform_int_distribution<int>(4, 14)(rng_);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += word();
    }
    return s;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocab_;
};

}  // namespace korvo::bench
