#pragma once
// The request records of the JSON routes. They are read by the shared record reader, so a
// body that does not fit answers with the same message forms as every gateway payload.
#include <optional>
#include <string>

#include "base/record/record_reader.hpp"

namespace korvo::http {

struct RegisterReq {
  std::string username;
  std::string password;
  std::optional<std::string> invite;  // null or left out: none
  std::string device;                 // may be left out: empty
  static const korvo::json::Record& record();
};

struct LoginReq {
  std::string username;
  std::string password;
  std::string device;  // may be left out: empty
  static const korvo::json::Record& record();
};

struct LinkReq {
  std::string code;
  std::string device;  // may be left out: empty
  static const korvo::json::Record& record();
};

}  // namespace korvo::http
