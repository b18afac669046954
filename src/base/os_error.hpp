#pragma once
// Operating-system errors in the form shown to operators.
#include <string>
#include <system_error>

namespace korvo {
// An operating-system error as shown to operators: the system's text, then " (os error N)".
inline std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}
}  // namespace korvo
