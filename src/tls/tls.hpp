#pragma once
// The server's TLS material (certificate chain, private key, fingerprint) and the TLS acceptor
// built from it.
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace boost::asio::ssl {
class context;
}

namespace korvo::tls {

struct TlsMaterial {
  std::string cert_pem;     // the certificate chain as read, or the generated certificate
  std::string key_pem;      // the private key as read, or the generated PKCS#8 key
  std::string fingerprint;  // 64 upper-case hex digits: SHA-256 of the first certificate's DER
};

// The configured cert_path/key_path (relative to the working folder) when cert_path is set;
// otherwise tls/cert.pem and tls/key.pem in the data folder, generated anew as a self-signed
// pair when either is missing. The error is the text shown after
// "TLS-Zertifikat konnte nicht geladen werden: ".
std::expected<TlsMaterial, std::string> load_or_generate_certificate(const config::TlsConfig& tls,
                                                                     const std::filesystem::path& data_dir,
                                                                     std::string public_host);

// The fingerprint of the first "CERTIFICATE" section of a PEM text. Fails with
// "Zertifikatsdatei enthält kein Zertifikat" or "Zertifikat ungültig: {}".
std::expected<std::string, std::string> parse_certificate_pem(std::string_view pem);

// SHA-256 over the whole DER certificate, as 64 upper-case hex digits.
std::string certificate_fingerprint(std::span<const unsigned char> der);

// INFO quill_server::tls "generated self-signed TLS certificate" with the field fingerprint.
void log_certificate_generated(std::string_view fingerprint);

// One PEM block as this server writes it: CR LF after every line, Base64 lines of 64 characters.
std::string encode_pem(std::string_view label, std::span<const unsigned char> der);

// The subject alternative names of a generated certificate: localhost, 127.0.0.1, ::1, then
// public_host when it is set and not one of those three.
std::vector<std::string> certificate_names(const std::string& public_host);

// A new self-signed ECDSA P-256 certificate for the names, as PEM texts with its fingerprint.
std::expected<TlsMaterial, std::string> generate_self_signed(const std::vector<std::string>& names);

// The TLS acceptor: the certificate chain of cert_pem, exactly one private key from key_pem,
// TLS 1.2 and later. ALPN picks "h2" when allow_h2 is set and the client offers it, else
// "http/1.1" when offered.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_server_context(
    const TlsMaterial& material, bool allow_h2 = false);

}  // namespace korvo::tls
