// The TLS acceptor built from the two PEM texts.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/openssl.hpp"
#include "tls/tls.hpp"

namespace korvo::tls {
namespace {

// OpenSSL allocates a record buffer of about 17 KiB for every write and frees it once the write
// is done (SSL_MODE_RELEASE_BUFFERS, which keeps idle connections small): a malloc and a free,
// too large for malloc's per-thread caches, for every frame a fan-out writes. Each thread keeps
// one such block for its next write instead (a thread encrypts for one connection at a time);
// idle connections still hold none.
constexpr std::size_t kRecordBlockMin = 16 * 1024;   // requests from here up to kRecordBlockSize
constexpr std::size_t kRecordBlockSize = 20 * 1024;  // ... get a block of this size
constexpr int kRecordBlocksKept = 1;

// Trivially destructible, so it can still be used by frees that come after the thread's
// destructors have run (OpenSSL's own cleanup at exit): they then go straight to free.
struct RecordBlocks {
  void* blocks[kRecordBlocksKept];
  int count;
  bool closed;
};
thread_local RecordBlocks t_record_blocks{};

struct RecordBlocksRelease {
  ~RecordBlocksRelease() {
    RecordBlocks& c = t_record_blocks;
    c.closed = true;
    while (c.count > 0) std::free(c.blocks[--c.count]);
  }
};
thread_local RecordBlocksRelease t_record_blocks_release;

void* record_malloc(std::size_t n, const char*, int) {
  if (n < kRecordBlockMin || n > kRecordBlockSize) return std::malloc(n);
  RecordBlocks& c = t_record_blocks;
  if (c.count > 0) return c.blocks[--c.count];
  return std::malloc(kRecordBlockSize);
}

void* record_realloc(void* p, std::size_t n, const char*, int) { return std::realloc(p, n); }

void record_free(void* p, const char*, int) {
  if (p == nullptr) return;
  RecordBlocks& c = t_record_blocks;
  if (!c.closed && c.count < kRecordBlocksKept) {
    const std::size_t usable = malloc_usable_size(p);
    if (usable >= kRecordBlockSize && usable < kRecordBlockSize + 64) {
      (void)&t_record_blocks_release;  // its destructor gives the blocks back when the thread ends
      c.blocks[c.count++] = p;
      return;
    }
  }
  std::free(p);
}

// Before any other static initialiser: OpenSSL takes the functions only before its first
// allocation. Should it refuse them, everything simply goes to malloc as before.
__attribute__((constructor(101))) void install_record_blocks() {
  (void)CRYPTO_set_mem_functions(&record_malloc, &record_realloc, &record_free);
}

template <class T>
using Ptr = OpenSslPtr<T>;

std::string ssl_error(std::string_view what) { return openssl_error_text(what); }

Ptr<BIO> memory_bio(std::string_view text) {
  return Ptr<BIO>{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
}

// After a PEM read loop: whether it stopped because the text had no further section (as
// opposed to a broken one). Clears that expected error.
bool reached_end_of_pem() {
  const unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return true;
  }
  return false;
}

bool is_private_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY" ||
         label == "ENCRYPTED PRIVATE KEY";
}

// Never ask for a pass phrase on the terminal.
int no_password(char*, int, int, void*) { return -1; }

std::optional<std::string> load_chain(SSL_CTX* ctx, std::string_view pem) {
  auto bio = memory_bio(pem);
  if (!bio) return ssl_error("out of memory");
  int count = 0;
  while (Ptr<X509> cert{PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr)}) {
    const int ok = count == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
    if (ok != 1) return ssl_error("certificate chain rejected");
    ++count;
  }
  if (!reached_end_of_pem()) return ssl_error("invalid certificate chain");
  if (count == 0) return std::string("no certificate found in the certificate file");
  return std::nullopt;
}

std::optional<std::string> load_key(SSL_CTX* ctx, std::string_view pem) {
  // Count the key sections first: the key file must hold exactly one.
  auto bio = memory_bio(pem);
  if (!bio) return ssl_error("out of memory");
  int keys = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (is_private_key_label(name)) ++keys;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  }
  if (!reached_end_of_pem()) return ssl_error("invalid key file");
  if (keys == 0) return std::string("no private key found in the key file");
  if (keys > 1) return "the key file holds " + std::to_string(keys) + " private keys, expected exactly one";

  bio = memory_bio(pem);
  if (!bio) return ssl_error("out of memory");
  Ptr<EVP_PKEY> key{PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr)};
  if (!key) return ssl_error("private key unusable");
  if (X509_check_private_key(SSL_CTX_get0_certificate(ctx), key.get()) != 1) {
    return ssl_error("private key does not match the certificate");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return ssl_error("private key rejected");
  return std::nullopt;
}

// The client's ALPN list is length-prefixed protocol names; answer with the first of ours that
// it offers. Without a match the connection goes on without ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  const bool allow_h2 = arg != nullptr;
  auto find = [&](std::string_view proto) -> const unsigned char* {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      if (len == 0 || i + 1 + len > inlen) return nullptr;
      if (len == proto.size() && std::memcmp(in + i + 1, proto.data(), len) == 0) return in + i + 1;
      i += 1 + len;
    }
    return nullptr;
  };
  for (std::string_view proto : {std::string_view("h2"), std::string_view("http/1.1")}) {
    if (proto == "h2" && !allow_h2) continue;
    if (const unsigned char* p = find(proto)) {
      *out = p;
      *outlen = static_cast<unsigned char>(proto.size());
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

bool g_allow_h2_marker = true;

}  // namespace

std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_server_context(
    const TlsMaterial& material, bool allow_h2) {
  ERR_clear_error();
  std::shared_ptr<boost::asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("TLS context could not be created: ") + e.what());
  }
  SSL_CTX* raw = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return std::unexpected(ssl_error("TLS version"));
  if (auto fault = load_chain(raw, material.cert_pem)) return std::unexpected(*fault);
  if (auto fault = load_key(raw, material.key_pem)) return std::unexpected(*fault);
  SSL_CTX_set_alpn_select_cb(raw, select_alpn, allow_h2 ? &g_allow_h2_marker : nullptr);
  // OpenSSL's record buffers exist only while a record is read or written: an idle
  // connection does not keep them.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

}  // namespace korvo::tls
