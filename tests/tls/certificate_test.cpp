#include <arpa/inet.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/openssl.hpp"
#include "tls/tls.hpp"
#include "tls_test_support.hpp"

namespace korvo::tls {
namespace {

using testing::openssl_fingerprint;
using testing::slurp;
using testing::spit;
using testing::TempDir;
namespace fs = std::filesystem;

using X509Ptr = OpenSslPtr<X509>;

X509Ptr read_cert(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert{PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)};
  BIO_free(bio);
  return cert;
}

// The private key of a "PRIVATE KEY" (PKCS#8) block; null for anything else.
EVP_PKEY* read_pkcs8_key(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  EVP_PKEY* key = nullptr;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1 && std::string_view(name) == "PRIVATE KEY") {
    const unsigned char* p = data;
    if (PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
      key = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return key;
}

bool key_matches_cert(std::string_view cert_pem, std::string_view key_pem) {
  auto cert = read_cert(cert_pem);
  EVP_PKEY* key = read_pkcs8_key(key_pem);
  const bool ok = cert && key && X509_check_private_key(cert.get(), key) == 1;
  EVP_PKEY_free(key);
  return ok;
}

std::vector<std::string> san_list(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      const int len = ASN1_STRING_length(g->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(g->d.iPAddress), text, sizeof text);
      out.push_back("IP:" + std::string(text));
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// CR LF after every line, the label on both marker lines, full 64-character Base64 lines.
void expect_pem_form(const std::string& text, std::string_view label) {
  ASSERT_TRUE(text.ends_with("\r\n"));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "-----BEGIN " + std::string(label) + "-----");
  EXPECT_EQ(lines.back(), "-----END " + std::string(label) + "-----");
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const auto& line = lines[i];
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << line;
    if (i + 2 < lines.size()) {
      EXPECT_EQ(line.size(), 64u) << "line " << i;
    } else {
      EXPECT_GE(line.size(), 1u);
      EXPECT_LE(line.size(), 64u);
    }
  }
}

std::set<std::string> folder_entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

unsigned file_mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::tm asn1_tm(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return tm;
}

class TlsFolder : public ::testing::Test {
 protected:
  config::TlsConfig tls_;  // enabled, no configured paths
  TempDir data_;
  fs::path tls_dir() const { return data_ / "tls"; }
  fs::path cert_file() const { return data_ / "tls/cert.pem"; }
  fs::path key_file() const { return data_ / "tls/key.pem"; }
};

TEST_F(TlsFolder, GeneratesASelfSignedPairIntoAnEmptyDataFolder) {
  auto material = load_or_generate_certificate(tls_, data_.path(), "chat.example.org");
  ASSERT_TRUE(material.has_value()) << material.error();

  EXPECT_EQ(folder_entries(tls_dir()), (std::set<std::string>{"cert.pem", "key.pem"}));
  EXPECT_EQ(slurp(cert_file()), material->cert_pem);
  EXPECT_EQ(slurp(key_file()), material->key_pem);
  EXPECT_EQ(file_mode(key_file()), 0600u);
  expect_pem_form(material->cert_pem, "CERTIFICATE");
  expect_pem_form(material->key_pem, "PRIVATE KEY");

  // The fingerprint as an independent tool computes it over the DER in cert.pem.
  EXPECT_EQ(material->fingerprint, openssl_fingerprint(cert_file()));
  EXPECT_EQ(material->fingerprint.size(), 64u);
  EXPECT_EQ(material->fingerprint.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  auto cert = read_cert(material->cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1) << "self-signature";
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
  EXPECT_EQ(X509_NAME_get_index_by_NID(X509_get_subject_name(cert.get()), NID_commonName, -1), 0);

  // Serial: first 20 bytes of SHA-256 over the uncompressed public point, top bit cleared.
  const ASN1_BIT_STRING* point = X509_get0_pubkey_bitstr(cert.get());
  ASSERT_EQ(ASN1_STRING_length(point), 65);
  ASSERT_EQ(ASN1_STRING_get0_data(point)[0], 0x04);
  unsigned char digest[32];
  ASSERT_EQ(EVP_Digest(ASN1_STRING_get0_data(point), 65, digest, nullptr, EVP_sha256(), nullptr), 1);
  digest[0] &= 0x7F;
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  unsigned char serial_bytes[20];
  ASSERT_EQ(BN_bn2binpad(serial, serial_bytes, sizeof serial_bytes), 20);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);
  EXPECT_EQ(std::memcmp(serial_bytes, digest, 20), 0);

  const std::tm from = asn1_tm(X509_get0_notBefore(cert.get()));
  const std::tm until = asn1_tm(X509_get0_notAfter(cert.get()));
  EXPECT_EQ(std::tuple(from.tm_year + 1900, from.tm_mon, from.tm_mday, from.tm_hour, from.tm_min, from.tm_sec),
            std::tuple(1975, 0, 1, 0, 0, 0));
  EXPECT_EQ(std::tuple(until.tm_year + 1900, until.tm_mon, until.tm_mday, until.tm_hour, until.tm_min, until.tm_sec),
            std::tuple(4096, 0, 1, 0, 0, 0));

  EXPECT_EQ(san_list(cert.get()),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:::1", "DNS:chat.example.org"}));

  // key.pem is the PKCS#8 form of the certificate's own key.
  EXPECT_TRUE(key_matches_cert(material->cert_pem, material->key_pem));
}

TEST(GeneratedNames, PublicHostIsAddedByKind) {
  struct Case {
    std::string public_host;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"", {}},
      {"localhost", {}},
      {"127.0.0.1", {}},
      {"::1", {}},
      {"203.0.113.7", {"IP:203.0.113.7"}},
      {"2001:db8::7", {"IP:2001:db8::7"}},
      {"chat.example.org", {"DNS:chat.example.org"}},
      {"LOCALHOST", {"DNS:LOCALHOST"}},            // byte comparison
      {"0:0:0:0:0:0:0:1", {"IP:::1"}},             // another spelling of ::1 is not byte-equal
      {" chat.example.org", {"DNS: chat.example.org"}},  // not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("public_host \"" + c.public_host + "\"");
    TempDir data;
    auto material = load_or_generate_certificate({}, data.path(), c.public_host);
    ASSERT_TRUE(material.has_value()) << material.error();
    auto cert = read_cert(slurp(data / "tls/cert.pem"));
    ASSERT_TRUE(cert);
    std::vector<std::string> expected{"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(san_list(cert.get()), expected);
  }
}

TEST_F(TlsFolder, NonAsciiPublicHostFailsWithoutWritingFiles) {
  auto material = load_or_generate_certificate(tls_, data_.path(), "bücher.example");
  ASSERT_FALSE(material.has_value());
  EXPECT_NE(material.error().find("bücher.example"), std::string::npos) << material.error();
  EXPECT_NE(material.error().find("DNS name"), std::string::npos) << material.error();
  EXPECT_FALSE(fs::exists(cert_file()));
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(TlsFolder, ExistingPairIsLoadedAsItIs) {
  auto first = load_or_generate_certificate(tls_, data_.path(), "one.example");
  ASSERT_TRUE(first.has_value()) << first.error();
  struct stat cert_before{}, key_before{};
  ASSERT_EQ(::stat(cert_file().c_str(), &cert_before), 0);
  ASSERT_EQ(::stat(key_file().c_str(), &key_before), 0);

  // A changed public_host does not regenerate.
  auto second = load_or_generate_certificate(tls_, data_.path(), "two.example");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->fingerprint, first->fingerprint);
  EXPECT_EQ(second->cert_pem, first->cert_pem);
  EXPECT_EQ(second->key_pem, first->key_pem);

  struct stat cert_after{}, key_after{};
  ASSERT_EQ(::stat(cert_file().c_str(), &cert_after), 0);
  ASSERT_EQ(::stat(key_file().c_str(), &key_after), 0);
  EXPECT_EQ(cert_after.st_ino, cert_before.st_ino);
  EXPECT_EQ(key_after.st_ino, key_before.st_ino);
  EXPECT_EQ(cert_after.st_mtim.tv_nsec, cert_before.st_mtim.tv_nsec);
  EXPECT_EQ(key_after.st_mtim.tv_nsec, key_before.st_mtim.tv_nsec);
  EXPECT_EQ(folder_entries(tls_dir()), (std::set<std::string>{"cert.pem", "key.pem"}));
}

TEST_F(TlsFolder, EitherFileMissingRegeneratesBoth) {
  for (const char* missing : {"key.pem", "cert.pem"}) {
    SCOPED_TRACE(missing);
    auto old = load_or_generate_certificate(tls_, data_.path(), "");
    ASSERT_TRUE(old.has_value()) << old.error();
    // A key file that was readable by others before is replaced by an owner-only one.
    ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
    fs::remove(tls_dir() / missing);

    auto fresh = load_or_generate_certificate(tls_, data_.path(), "");
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_NE(fresh->fingerprint, old->fingerprint);
    EXPECT_EQ(slurp(cert_file()), fresh->cert_pem);
    EXPECT_EQ(slurp(key_file()), fresh->key_pem);
    EXPECT_TRUE(key_matches_cert(slurp(cert_file()), slurp(key_file())));
    EXPECT_EQ(file_mode(key_file()), 0600u);
    EXPECT_EQ(fresh->fingerprint, openssl_fingerprint(cert_file()));
    EXPECT_EQ(folder_entries(tls_dir()), (std::set<std::string>{"cert.pem", "key.pem"}));
  }
}

TEST_F(TlsFolder, CertificateAfterAKeyBlockIsFound) {
  auto generated = load_or_generate_certificate(tls_, data_.path(), "");
  ASSERT_TRUE(generated.has_value()) << generated.error();
  const std::string combined = generated->key_pem + generated->cert_pem;
  spit(cert_file(), combined);

  auto loaded = load_or_generate_certificate(tls_, data_.path(), "");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->fingerprint, generated->fingerprint);
  EXPECT_EQ(loaded->cert_pem, combined);
  EXPECT_EQ(slurp(cert_file()), combined);
}

TEST_F(TlsFolder, CertificateFileWithoutPemFailsAndStaysUntouched) {
  auto generated = load_or_generate_certificate(tls_, data_.path(), "");
  ASSERT_TRUE(generated.has_value()) << generated.error();
  const std::string junk = "this is not a certificate\r\n";
  spit(cert_file(), junk);

  auto loaded = load_or_generate_certificate(tls_, data_.path(), "");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Zertifikatsdatei enthält kein Zertifikat");
  EXPECT_EQ(slurp(cert_file()), junk);
  EXPECT_EQ(slurp(key_file()), generated->key_pem);
}

TEST_F(TlsFolder, ExistingButUnreadableFilesAreReportedNotReplaced) {
  auto generated = load_or_generate_certificate(tls_, data_.path(), "");
  ASSERT_TRUE(generated.has_value()) << generated.error();
  fs::remove(key_file());
  fs::create_directory(key_file());

  auto loaded = load_or_generate_certificate(tls_, data_.path(), "");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(cert_file()), generated->cert_pem);
  EXPECT_TRUE(fs::is_directory(key_file()));
}

TEST_F(TlsFolder, TlsFolderThatIsAFileIsAnIoError) {
  spit(tls_dir(), "not a folder");
  auto loaded = load_or_generate_certificate(tls_, data_.path(), "");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().find("(os error "), std::string::npos) << loaded.error();
  EXPECT_EQ(slurp(tls_dir()), "not a folder");
}

// Holds the process's file size limit low, so that writing a file fails part-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(TlsFolder, FailedWriteLeavesNoNewFilesBehind) {
  auto old = load_or_generate_certificate(tls_, data_.path(), "");
  ASSERT_TRUE(old.has_value()) << old.error();
  fs::remove(key_file());

  {
    // The key (about 250 bytes) fits, the certificate (about 600 bytes) does not.
    FileSizeLimit limit(400);
    auto failed = load_or_generate_certificate(tls_, data_.path(), "");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "File too large (os error 27)");
  }
  // No key appeared next to the old certificate, and no temporary file stayed behind.
  EXPECT_EQ(folder_entries(tls_dir()), (std::set<std::string>{"cert.pem"}));
  EXPECT_EQ(slurp(cert_file()), old->cert_pem);

  auto healed = load_or_generate_certificate(tls_, data_.path(), "");
  ASSERT_TRUE(healed.has_value()) << healed.error();
  EXPECT_TRUE(key_matches_cert(slurp(cert_file()), slurp(key_file())));
}

// Runs the body with the working folder switched, and switches back.
class WorkingFolder {
 public:
  explicit WorkingFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(ConfiguredFiles, RelativePathsResolveAgainstTheWorkingFolder) {
  TempDir root;
  fs::create_directories(root / "work/certs");
  fs::create_directories(root / "data");
  auto leaf = generate_self_signed({"localhost"});
  auto other = generate_self_signed({"other.example"});
  ASSERT_TRUE(leaf && other);
  // A chain file with two certificates, LF line ends and a comment before the first.
  std::string chain = "# server chain\n" + leaf->cert_pem + other->cert_pem;
  std::erase(chain, '\r');
  spit(root / "work/certs/chain.pem", chain);
  spit(root / "work/certs/key.pem", leaf->key_pem);
  // The data folder holds a different pair, which must not be used.
  auto data_pair = load_or_generate_certificate({}, root / "data", "");
  ASSERT_TRUE(data_pair.has_value());

  WorkingFolder cwd(root / "work");
  config::TlsConfig tls{true, "certs/chain.pem", "certs/key.pem"};
  auto material = load_or_generate_certificate(tls, root / "data", "ignored.example");
  ASSERT_TRUE(material.has_value()) << material.error();
  EXPECT_EQ(material->cert_pem, chain);
  EXPECT_EQ(material->key_pem, leaf->key_pem);
  EXPECT_EQ(material->fingerprint, leaf->fingerprint);

  // A missing configured file is an error; nothing falls back to the data folder.
  tls.key_path = "certs/missing.pem";
  auto missing = load_or_generate_certificate(tls, root / "data", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root / "work/tls"));
}

TEST(ParseCertificatePem, FirstCertificateSectionDecides) {
  auto a = generate_self_signed({"localhost"});
  auto b = generate_self_signed({"localhost"});
  ASSERT_TRUE(a && b);
  std::string cert_lf = a->cert_pem;
  std::erase(cert_lf, '\r');
  const std::string key = a->key_pem;
  const std::string no_cert = "Zertifikatsdatei enthält kein Zertifikat";
  const std::string invalid = "Zertifikat ungültig: ";
  // A body line with a character outside Base64.
  std::string bad_body_key = key;
  bad_body_key[key.find("\r\n") + 5] = '*';

  struct Case {
    std::string name;
    std::string text;
    std::string fingerprint;  // expected success
    std::string error;        // or an error with this prefix
  };
  const std::vector<Case> cases = {
      {"generated", a->cert_pem, a->fingerprint, ""},
      {"LF line ends", cert_lf, a->fingerprint, ""},
      {"text around the block", "subject=CN\r\n" + a->cert_pem + "trailer", a->fingerprint, ""},
      {"chain: the first wins", a->cert_pem + b->cert_pem, a->fingerprint, ""},
      {"key block first", key + b->cert_pem, b->fingerprint, ""},
      {"broken section after the certificate", a->cert_pem + "-----BEGIN X-----\r\n@@@\r\n", a->fingerprint, ""},
      {"empty", "", "", no_cert},
      {"plain text", "hello\nworld\n", "", no_cert},
      {"key only", key, "", no_cert},
      {"other label only", "-----BEGIN CERTIFICATE REQUEST-----\r\nAAAA\r\n-----END CERTIFICATE REQUEST-----\r\n", "",
       no_cert},
      {"END line missing before the certificate",
       "-----BEGIN PRIVATE KEY-----\r\nAAAA\r\n" + a->cert_pem, "", invalid},
      {"unterminated certificate", a->cert_pem.substr(0, a->cert_pem.find("-----END")), "", invalid},
      {"invalid Base64 in a key before the certificate", bad_body_key + a->cert_pem, "", invalid},
      {"mismatched END label", "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END PRIVATE KEY-----\r\n", "", invalid},
      {"padding in the middle", "-----BEGIN CERTIFICATE-----\r\nAA==AAAA\r\n-----END CERTIFICATE-----\r\n", "",
       invalid},
      {"length not a multiple of four", "-----BEGIN CERTIFICATE-----\r\nAAAAA\r\n-----END CERTIFICATE-----\r\n", "",
       invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_certificate_pem(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.fingerprint);
    } else {
      ASSERT_FALSE(result.has_value()) << *result;
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      if (c.error == invalid) EXPECT_GT(result.error().size(), invalid.size());
    }
  }
}

TEST(CertificateFingerprint, IsUpperCaseHexOfSha256) {
  // SHA-256 of the three bytes "abc" (FIPS 180-2 test vector).
  const unsigned char abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(certificate_fingerprint(abc), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

}  // namespace
}  // namespace korvo::tls
