#pragma once
// Small helpers shared by the TLS tests: a temporary folder, whole-file I/O, the openssl tool.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace korvo::tls::testing {

namespace fs = std::filesystem;

using test::TempDir;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

struct CommandResult {
  int status = -1;
  std::string output;  // stdout and stderr
};

// Runs a shell command line and captures what it prints.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) result.output.append(buf, n);
  result.status = ::pclose(pipe);
  return result;
}

// The SHA-256 fingerprint of the first certificate in a PEM file, as the openssl tool prints it,
// without the colons.
inline std::string openssl_fingerprint(const fs::path& pem_file) {
  auto r = run_command("openssl x509 -noout -fingerprint -sha256 -in '" + pem_file.string() + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  std::string fp;
  const auto eq = r.output.find('=');
  if (eq == std::string::npos) return fp;
  for (char c : r.output.substr(eq + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) fp.push_back(c);
  }
  return fp;
}

}  // namespace korvo::tls::testing
