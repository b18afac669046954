#include "features/auth/requests.hpp"

namespace korvo::http {

const rec::Record& RegisterReq::record() {
  static const rec::Record r = rec::describe<RegisterReq>("RegisterReq")
                                   .field("username", &RegisterReq::username)
                                   .field("password", &RegisterReq::password)
                                   .field("invite", &RegisterReq::invite)
                                   .field("device", &RegisterReq::device, rec::defaulted);
  return r;
}

const rec::Record& LoginReq::record() {
  static const rec::Record r = rec::describe<LoginReq>("LoginReq")
                                   .field("username", &LoginReq::username)
                                   .field("password", &LoginReq::password)
                                   .field("device", &LoginReq::device, rec::defaulted);
  return r;
}

const rec::Record& LinkReq::record() {
  static const rec::Record r = rec::describe<LinkReq>("LinkReq")
                                   .field("code", &LinkReq::code)
                                   .field("device", &LinkReq::device, rec::defaulted);
  return r;
}

}  // namespace korvo::http
