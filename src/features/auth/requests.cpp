#include "features/auth/requests.hpp"

namespace korvo::http {

const korvo::json::Record& RegisterReq::record() {
  static const korvo::json::Record r = korvo::json::describe<RegisterReq>("RegisterReq")
                                   .field("username", &RegisterReq::username)
                                   .field("password", &RegisterReq::password)
                                   .field("invite", &RegisterReq::invite)
                                   .field("device", &RegisterReq::device, korvo::json::defaulted);
  return r;
}

const korvo::json::Record& LoginReq::record() {
  static const korvo::json::Record r = korvo::json::describe<LoginReq>("LoginReq")
                                   .field("username", &LoginReq::username)
                                   .field("password", &LoginReq::password)
                                   .field("device", &LoginReq::device, korvo::json::defaulted);
  return r;
}

const korvo::json::Record& LinkReq::record() {
  static const korvo::json::Record r = korvo::json::describe<LinkReq>("LinkReq")
                                   .field("code", &LinkReq::code)
                                   .field("device", &LinkReq::device, korvo::json::defaulted);
  return r;
}

}  // namespace korvo::http
