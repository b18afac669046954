// Loading the TLS material, or generating a self-signed pair in the data folder.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/log/log.hpp"
#include "base/openssl.hpp"
#include "base/owner_file.hpp"
#include "base/os_error.hpp"
#include "tls/tls.hpp"

namespace korvo::tls {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommonName = "Korvo-Server";
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";

template <class T>
using Ptr = OpenSslPtr<T>;

// The generator's description of a failed OpenSSL step, with the library's reasons.
std::string generator_error(std::string_view step) {
  return openssl_error_text(std::string("certificate generation failed: ").append(step));
}

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether a path names something; an error other than "not there" is reported, so that a file
// that exists but cannot be looked at is never treated as missing and replaced.
std::expected<bool, std::error_code> path_exists(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

// Writes both files so that a failure at any point leaves either the old files, or a key without
// a certificate (which the next start regenerates), but never a certificate next to a key that
// does not belong to it.
std::error_code write_pair(const fs::path& dir, const TlsMaterial& material) {
  auto key_tmp = StagedFile::write(dir, "key.pem", material.key_pem, 0600);
  if (!key_tmp) return key_tmp.error();
  auto cert_tmp = StagedFile::write(dir, "cert.pem", material.cert_pem, 0644);
  if (!cert_tmp) return cert_tmp.error();

  const fs::path cert_path = dir / "cert.pem";
  if (::unlink(cert_path.c_str()) != 0 && errno != ENOENT) return last_error();
  if (auto ec = key_tmp->commit(dir / "key.pem")) return ec;
  if (auto ec = cert_tmp->commit(cert_path)) return ec;
  // Both files are in place; a failed directory sync changes nothing the next start would see.
  sync_folder(dir);
  return {};
}

std::expected<GENERAL_NAME*, std::string> san_entry(const std::string& name) {
  Ptr<GENERAL_NAME> gen{GENERAL_NAME_new()};
  if (!gen) return std::unexpected(generator_error("out of memory"));
  unsigned char ip[16];
  const bool has_nul = name.find('\0') != std::string::npos;
  int ip_len = 0;
  if (!has_nul && ::inet_pton(AF_INET, name.c_str(), ip) == 1) {
    ip_len = 4;
  } else if (!has_nul && ::inet_pton(AF_INET6, name.c_str(), ip) == 1) {
    ip_len = 16;
  }
  if (ip_len > 0) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (!octets || !ASN1_OCTET_STRING_set(octets, ip, ip_len)) {
      ASN1_OCTET_STRING_free(octets);
      return std::unexpected(generator_error("IP address entry"));
    }
    GENERAL_NAME_set0_value(gen.get(), GEN_IPADD, octets);
    return gen.release();
  }
  // A DNS name entry is an IA5String: ASCII only.
  for (unsigned char c : name) {
    if (c >= 0x80) {
      return std::unexpected("certificate generation failed: \"" + name +
                             "\" is not a valid DNS name (only ASCII characters are allowed)");
    }
  }
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!ia5 || !ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size()))) {
    ASN1_IA5STRING_free(ia5);
    return std::unexpected(generator_error("DNS name entry"));
  }
  GENERAL_NAME_set0_value(gen.get(), GEN_DNS, ia5);
  return gen.release();
}

template <class Fn>
std::vector<unsigned char> to_der(Fn&& encode) {
  const int len = encode(nullptr);
  if (len <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  encode(&p);
  return der;
}

}  // namespace

std::vector<std::string> certificate_names(const std::string& public_host) {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  if (!public_host.empty() && public_host != names[0] && public_host != names[1] && public_host != names[2]) {
    names.push_back(public_host);
  }
  return names;
}

std::expected<TlsMaterial, std::string> generate_self_signed(const std::vector<std::string>& names) {
  ERR_clear_error();
  Ptr<GENERAL_NAMES> sans{sk_GENERAL_NAME_new_null()};
  if (!sans) return std::unexpected(generator_error("out of memory"));
  for (const auto& name : names) {
    auto entry = san_entry(name);
    if (!entry) return std::unexpected(entry.error());
    if (!sk_GENERAL_NAME_push(sans.get(), *entry)) {
      GENERAL_NAME_free(*entry);
      return std::unexpected(generator_error("out of memory"));
    }
  }

  Ptr<EVP_PKEY> key{EVP_EC_gen("P-256")};
  if (!key) return std::unexpected(generator_error("P-256 key generation"));

  // The serial number is derived from the public key: the first 20 bytes of the SHA-256 of the
  // uncompressed point, kept positive by clearing the top bit.
  unsigned char point[133];
  std::size_t point_len = 0;
  if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                       &point_len) ||
      point_len != 65 || point[0] != 0x04) {
    return std::unexpected(generator_error("public key encoding"));
  }
  unsigned char digest[32];
  if (!EVP_Digest(point, point_len, digest, nullptr, EVP_sha256(), nullptr)) {
    return std::unexpected(generator_error("public key digest"));
  }
  digest[0] &= 0x7F;
  Ptr<BIGNUM> serial_bn{BN_bin2bn(digest, 20, nullptr)};
  Ptr<ASN1_INTEGER> serial{serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr};

  Ptr<X509_NAME> subject{X509_NAME_new()};
  Ptr<ASN1_TIME> not_before{ASN1_TIME_new()};
  Ptr<ASN1_TIME> not_after{ASN1_TIME_new()};
  Ptr<X509> cert{X509_new()};
  if (!serial || !subject || !not_before || !not_after || !cert) {
    return std::unexpected(generator_error("out of memory"));
  }
  if (!X509_NAME_add_entry_by_txt(subject.get(), "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                  static_cast<int>(kCommonName.size()), -1, 0)) {
    return std::unexpected(generator_error("subject name"));
  }
  // RFC 5280 encoding: UTCTime up to 2049, GeneralizedTime from 2050 on.
  if (!ASN1_TIME_set_string_X509(not_before.get(), kNotBefore) ||
      !ASN1_TIME_set_string_X509(not_after.get(), kNotAfter)) {
    return std::unexpected(generator_error("validity period"));
  }
  if (!X509_set_version(cert.get(), X509_VERSION_3) || !X509_set_serialNumber(cert.get(), serial.get()) ||
      !X509_set_subject_name(cert.get(), subject.get()) || !X509_set_issuer_name(cert.get(), subject.get()) ||
      !X509_set1_notBefore(cert.get(), not_before.get()) || !X509_set1_notAfter(cert.get(), not_after.get()) ||
      !X509_set_pubkey(cert.get(), key.get())) {
    return std::unexpected(generator_error("certificate fields"));
  }
  if (!X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT)) {
    return std::unexpected(generator_error("subject alternative names"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return std::unexpected(generator_error("signature"));
  }

  const auto cert_der = to_der([&](unsigned char** p) { return i2d_X509(cert.get(), p); });
  Ptr<PKCS8_PRIV_KEY_INFO> pkcs8{EVP_PKEY2PKCS8(key.get())};
  if (cert_der.empty() || !pkcs8) return std::unexpected(generator_error("DER encoding"));
  auto key_der = to_der([&](unsigned char** p) { return i2d_PKCS8_PRIV_KEY_INFO(pkcs8.get(), p); });
  if (key_der.empty()) return std::unexpected(generator_error("PKCS#8 encoding"));

  TlsMaterial material{encode_pem("CERTIFICATE", cert_der), encode_pem("PRIVATE KEY", key_der),
                       certificate_fingerprint(cert_der)};
  OPENSSL_cleanse(key_der.data(), key_der.size());
  return material;
}

void log_certificate_generated(std::string_view fingerprint) {
  log::info("quill_server::tls", "generated self-signed TLS certificate", {{"fingerprint", fingerprint}});
}

std::expected<TlsMaterial, std::string> load_or_generate_certificate(const config::TlsConfig& tls,
                                                                     const fs::path& data_dir,
                                                                     std::string public_host) {
  auto load = [](const fs::path& cert_path, const fs::path& key_path) -> std::expected<TlsMaterial, std::string> {
    auto cert = read_whole_file(cert_path);
    if (!cert) return std::unexpected(io_error_text(cert.error()));
    auto key = read_whole_file(key_path);
    if (!key) return std::unexpected(io_error_text(key.error()));
    auto fingerprint = parse_certificate_pem(*cert);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    return TlsMaterial{std::move(*cert), std::move(*key), std::move(*fingerprint)};
  };

  // Configured files are used as given, relative to the working folder; nothing falls back to
  // the data folder.
  if (!tls.cert_path.empty()) return load(fs::path(tls.cert_path), fs::path(tls.key_path));

  const fs::path dir = data_dir / "tls";
  const fs::path cert_path = dir / "cert.pem";
  const fs::path key_path = dir / "key.pem";
  auto cert_exists = path_exists(cert_path);
  if (!cert_exists) return std::unexpected(io_error_text(cert_exists.error()));
  auto key_exists = path_exists(key_path);
  if (!key_exists) return std::unexpected(io_error_text(key_exists.error()));
  if (*cert_exists && *key_exists) return load(cert_path, key_path);

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  auto material = generate_self_signed(certificate_names(public_host));
  if (!material) return std::unexpected(material.error());
  if (auto write_ec = write_pair(dir, *material)) return std::unexpected(io_error_text(write_ec));
  log_certificate_generated(material->fingerprint);
  return material;
}

}  // namespace korvo::tls
