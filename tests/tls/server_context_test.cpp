#include <array>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "net/listener.hpp"
#include "tls/tls.hpp"
#include "tls_test_support.hpp"

namespace korvo::tls {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using testing::openssl_fingerprint;
using testing::run_command;
using testing::slurp;
using testing::spit;
using testing::TempDir;

struct ClientOptions {
  std::string trusted_pem;            // the client's only trust anchors
  std::string verify_host = "localhost";
  std::vector<std::string> alpn;      // offered protocols, in order
  int max_version = 0;                // 0: no limit
};

struct Outcome {
  bool handshake_ok = false;
  std::string client_error;
  std::string alpn;       // the protocol the server chose, empty for none
  std::string version;
  int peer_chain = 0;     // certificates the server sent
  std::string echoed;     // the bytes that came back through the TLS channel
};

// One TLS connection on loopback between a server using ctx and a verifying asio client.
Outcome connect_once(const std::shared_ptr<ssl::context>& ctx, const ClientOptions& opt) {
  Outcome out;
  net::io_context io;
  auto fd = bind_listener(net::ip::make_address("127.0.0.1"), 0);
  if (!fd) {
    out.client_error = "bind: " + fd.error().message();
    return out;
  }
  tcp::acceptor acceptor(io);
  acceptor.assign(tcp::v4(), *fd);
  const auto endpoint = acceptor.local_endpoint();

  ssl::context client_ctx(ssl::context::tls_client);
  client_ctx.add_certificate_authority(net::buffer(opt.trusted_pem));
  if (opt.max_version != 0) SSL_CTX_set_max_proto_version(client_ctx.native_handle(), opt.max_version);

  ssl::stream<tcp::socket> server(io, *ctx);
  ssl::stream<tcp::socket> client(io, client_ctx);
  client.set_verify_mode(ssl::verify_peer);
  client.set_verify_callback(ssl::host_name_verification(opt.verify_host));
  boost::system::error_code not_ip;
  net::ip::make_address(opt.verify_host, not_ip);
  if (not_ip) SSL_set_tlsext_host_name(client.native_handle(), opt.verify_host.c_str());
  std::string wire;
  for (const auto& p : opt.alpn) wire.append(1, static_cast<char>(p.size())).append(p);
  if (!wire.empty()) {
    SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }

  std::array<char, 4> server_buf{};
  std::array<char, 4> client_buf{};
  acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
    if (ec) return;
    server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) {
      if (ec) return;
      net::async_read(server, net::buffer(server_buf), [&](boost::system::error_code ec, std::size_t) {
        if (!ec) net::async_write(server, net::buffer(server_buf), [](boost::system::error_code, std::size_t) {});
      });
    });
  });
  client.next_layer().async_connect(endpoint, [&](boost::system::error_code ec) {
    if (ec) {
      out.client_error = "connect: " + ec.message();
      return;
    }
    client.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) {
      if (ec) {
        out.client_error = ec.message();
        client.next_layer().close();
        return;
      }
      out.handshake_ok = true;
      const unsigned char* proto = nullptr;
      unsigned len = 0;
      SSL_get0_alpn_selected(client.native_handle(), &proto, &len);
      out.alpn.assign(reinterpret_cast<const char*>(proto), len);
      out.version = SSL_get_version(client.native_handle());
      if (auto* chain = SSL_get_peer_cert_chain(client.native_handle())) out.peer_chain = sk_X509_num(chain);
      net::async_write(client, net::buffer("ping", 4), [&](boost::system::error_code ec, std::size_t) {
        if (ec) return;
        net::async_read(client, net::buffer(client_buf), [&](boost::system::error_code ec, std::size_t n) {
          if (!ec) out.echoed.assign(client_buf.data(), n);
        });
      });
    });
  });
  io.run_for(std::chrono::seconds(30));
  return out;
}

TEST(ServerContext, GeneratedMaterialServesVerifiedConnections) {
  TempDir data;
  auto material = load_or_generate_certificate({}, data.path(), "chat.example.org");
  ASSERT_TRUE(material.has_value()) << material.error();

  struct Case {
    std::string host;
    std::vector<std::string> offered;
    bool allow_h2;
    int max_version;
    std::string alpn;
    std::string version;
  };
  const Case cases[] = {
      {"localhost", {"h2", "http/1.1"}, false, 0, "http/1.1", "TLSv1.3"},
      {"127.0.0.1", {"h2", "http/1.1"}, true, 0, "h2", "TLSv1.3"},
      {"::1", {"http/1.1", "h2"}, true, 0, "h2", "TLSv1.3"},
      {"chat.example.org", {"http/1.1"}, true, TLS1_2_VERSION, "http/1.1", "TLSv1.2"},
      {"localhost", {"h2"}, false, 0, "", "TLSv1.3"},
      {"localhost", {}, true, 0, "", "TLSv1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.allow_h2 ? " with h2" : " without h2"));
    auto ctx = make_server_context(*material, c.allow_h2);
    ASSERT_TRUE(ctx.has_value()) << ctx.error();
    auto out = connect_once(*ctx, {material->cert_pem, c.host, c.offered, c.max_version});
    ASSERT_TRUE(out.handshake_ok) << out.client_error;
    EXPECT_EQ(out.alpn, c.alpn);
    EXPECT_EQ(out.version, c.version);
    EXPECT_EQ(out.echoed, "ping");
  }

  // A name the certificate does not carry is refused by the verifying client.
  auto ctx = make_server_context(*material);
  ASSERT_TRUE(ctx.has_value());
  auto wrong = connect_once(*ctx, {material->cert_pem, "elsewhere.example", {}, 0});
  EXPECT_FALSE(wrong.handshake_ok);
  EXPECT_NE(wrong.client_error.find("certificate verify failed"), std::string::npos) << wrong.client_error;
}

// Certificates and keys made by the openssl tool: a root, an intermediate and a leaf; a
// SEC1 EC key, a traditional RSA key and an encrypted key, each with a self-signed certificate.
class ToolMadeMaterial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    spit(*dir_ / "openssl.cnf",
         "[req]\ndistinguished_name = dn\n[dn]\n"
         "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
         "[leaf]\nsubjectAltName = DNS:localhost\n");
    const std::string script =
        "set -e; cd '" + dir_->path().string() + "'; export OPENSSL_CONF=openssl.cnf; "
        "EC='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'; "
        "openssl req -config openssl.cnf -x509 $EC -keyout root.key -out root.pem -subj /CN=Test-Root "
        "  -days 2 -extensions ca; "
        "openssl req -config openssl.cnf -new $EC -keyout int.key -out int.csr -subj /CN=Test-Intermediate; "
        "openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -set_serial 2 -days 2 "
        "  -extfile openssl.cnf -extensions ca -out int.pem; "
        "openssl req -config openssl.cnf -new $EC -keyout leaf.key -out leaf.csr -subj /CN=localhost; "
        "openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -set_serial 3 -days 2 "
        "  -extfile openssl.cnf -extensions leaf -out leaf.pem; "
        "openssl ecparam -name prime256v1 -genkey -noout -out sec1.key; "
        "openssl req -config openssl.cnf -new -x509 -key sec1.key -subj /CN=localhost -days 2 "
        "  -extensions leaf -out sec1.pem; "
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.key; "
        "openssl pkey -in rsa8.key -traditional -out rsa.key; "
        "openssl req -config openssl.cnf -new -x509 -key rsa.key -subj /CN=localhost -days 2 "
        "  -extensions leaf -out rsa.pem; "
        "openssl pkcs8 -topk8 -in leaf.key -v2 aes-256-cbc -passout pass:secret -out enc.key";
    auto r = run_command(script);
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const char* name) { return slurp(*dir_ / name); }

  static TempDir* dir_;
};
TempDir* ToolMadeMaterial::dir_ = nullptr;

TEST_F(ToolMadeMaterial, ConfiguredChainIsSentWhole) {
  spit(*dir_ / "chain.pem", file("leaf.pem") + file("int.pem"));
  config::TlsConfig tls{true, (*dir_ / "chain.pem").string(), (*dir_ / "leaf.key").string()};
  TempDir data;
  auto material = load_or_generate_certificate(tls, data.path(), "");
  ASSERT_TRUE(material.has_value()) << material.error();
  EXPECT_EQ(material->fingerprint, openssl_fingerprint(*dir_ / "leaf.pem"));
  EXPECT_EQ(material->cert_pem, file("leaf.pem") + file("int.pem"));

  auto ctx = make_server_context(*material);
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  // The client trusts only the root, so it needs the intermediate from the server.
  auto out = connect_once(*ctx, {file("root.pem"), "localhost", {"http/1.1"}, 0});
  ASSERT_TRUE(out.handshake_ok) << out.client_error;
  EXPECT_EQ(out.peer_chain, 2);
  EXPECT_EQ(out.echoed, "ping");

  // A key block before the chain is skipped by the acceptor as well.
  TlsMaterial with_key{file("leaf.key") + material->cert_pem, material->key_pem, material->fingerprint};
  auto ctx2 = make_server_context(with_key);
  ASSERT_TRUE(ctx2.has_value()) << ctx2.error();
  EXPECT_TRUE(connect_once(*ctx2, {file("root.pem"), "localhost", {}, 0}).handshake_ok);
}

TEST_F(ToolMadeMaterial, KeyTextMustHoldExactlyOneUsablePrivateKey) {
  auto own = generate_self_signed({"localhost"});
  auto other = generate_self_signed({"localhost"});
  ASSERT_TRUE(own && other);
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::string error;  // empty: accepted; else a part of the error text
  };
  const std::vector<Case> cases = {
      {"generated PKCS#8 key", own->cert_pem, own->key_pem, ""},
      {"SEC1 EC key", file("sec1.pem"), file("sec1.key"), ""},
      {"traditional RSA key", file("rsa.pem"), file("rsa.key"), ""},
      {"key among other blocks", own->cert_pem, other->cert_pem + own->key_pem + "trailer\n", ""},
      {"no private key", own->cert_pem, own->cert_pem, "no private key"},
      {"empty key text", own->cert_pem, "", "no private key"},
      {"two private keys", own->cert_pem, own->key_pem + own->key_pem, "exactly one"},
      {"key of another certificate", own->cert_pem, other->key_pem, "does not match"},
      {"encrypted key", file("leaf.pem"), file("enc.key"), "private key unusable"},
      {"no certificate", own->key_pem, own->key_pem, "no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = make_server_context({c.cert, c.key, ""});
    if (c.error.empty()) {
      ASSERT_TRUE(ctx.has_value()) << ctx.error();
      EXPECT_TRUE(connect_once(*ctx, {c.cert, "localhost", {}, 0}).handshake_ok);
    } else {
      ASSERT_FALSE(ctx.has_value());
      EXPECT_NE(ctx.error().find(c.error), std::string::npos) << ctx.error();
    }
  }
}

}  // namespace
}  // namespace korvo::tls
