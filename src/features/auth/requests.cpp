#include "features/auth/requests.hpp"

namespace korvo::http {

const json::Record& RegisterReq::record() {
  static const json::Record r = json::describe<RegisterReq>("RegisterReq")
                                   .field("username", &RegisterReq::username)
                                   .field("password", &RegisterReq::password)
                                   .field("invite", &RegisterReq::invite)
                                   .field("device", &RegisterReq::device, json::defaulted);
  return r;
}

const json::Record& LoginReq::record() {
  static const json::Record r = json::describe<LoginReq>("LoginReq")
                                   .field("username", &LoginReq::username)
                                   .field("password", &LoginReq::password)
                                   .field("device", &LoginReq::device, json::defaulted);
  return r;
}

const json::Record& LinkReq::record() {
  static const json::Record r = json::describe<LinkReq>("LinkReq")
                                   .field("code", &LinkReq::code)
                                   .field("device", &LinkReq::device, json::defaulted);
  return r;
}

}  // namespace korvo::http
