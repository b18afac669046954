#pragma once
// Owning pointers for the OpenSSL objects the server creates (one deleter for all of them, so
// each object is freed by its own library call), and OpenSSL's reasons for a failure as text.
#include <memory>
#include <string>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvo {

struct OpenSslFree {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  // ASN1_TIME and ASN1_INTEGER are both ASN1_STRING.
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// "what", followed by the reasons OpenSSL queued for the failure (which it takes off the
// thread's error queue).
inline std::string openssl_error_text(std::string_view what) {
  std::string text{what};
  bool first = true;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    text.append(first ? ": " : "; ").append(reason ? reason : "unknown error");
    first = false;
  }
  return text;
}

}  // namespace korvo
