/*
 * Checks how the client builds its TLS settings from PEM texts and what those settings then
 * accept. The loader tests pass file names to loadTLSConfig with an in-memory reader, or to
 * LoadTLSConfig over the embedded assets, and compare the error text. The handshake tests put a
 * loaded configuration on the client end of a real connection to a server in the same process,
 * with both ends driven by one io_context. The last tests cover how the name to verify is taken
 * from an address.
 */
#include "client/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <expected>
#include <fstream>
#include <map>
#include <ostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/assets/assets.hpp"
#include "client/release.hpp"
#include "kelvo/build_settings.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using kelvo::client::LoadTLSConfig;
using kelvo::client::loadTLSConfig;
using kelvo::util::Error;

// Needs a non-empty kLocalCaDir: with an empty one the result would be a path at the file system's
// root, such as "/server.crt". TlsHandshake skips its tests in that case.
std::string localCaFile(std::string_view file) {
  return std::string(kelvo::settings::kLocalCaDir) + "/" + std::string(file);
}

std::string readLocalCaFile(std::string_view file) {
  std::ifstream in(localCaFile(file), std::ios::binary);
  // Without this check an unreadable file would pass as an empty text and show up later as a PEM
  // error, hiding the real cause.
  if (!in) throw std::runtime_error("cannot read " + localCaFile(file));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// A reader that serves fixed texts by name.
kelvo::client::ReadFile files(std::map<std::string, std::string> contents) {
  // The map moves into the lambda, so the reader owns its texts and can outlive this call.
  return [contents = std::move(contents)](const std::string& name)
             -> std::expected<std::string, Error> {
    const auto it = contents.find(name);
    if (it == contents.end()) return std::unexpected(Error("no file " + name));
    return it->second;
  };
}

// Success gives "no error", which matches none of the expected texts, so a load that wrongly
// succeeds fails the comparison too.
std::string errorOf(const std::expected<std::shared_ptr<kelvo::conn::TlsConfig>, Error>& config) {
  return config ? "no error" : config.error().Message();
}

TEST(LoadTLSConfig, TrustsTheEmbeddedRootsAndVerifiesThePeer) {
  const auto config = LoadTLSConfig(kelvo::client::rootCrtPaths());
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_TRUE((*config)->context);
  // OpenSSL's default for a new context is SSL_VERIFY_NONE, under which a client completes the
  // handshake even when the chain does not verify.
  EXPECT_EQ(SSL_CTX_get_verify_mode((*config)->context->native_handle()), SSL_VERIFY_PEER);
}

TEST(LoadTLSConfig, ReportsFilesItCannotTrust) {
  const std::string bundle = *kelvo::assets::Asset("assets/client/tls/tovikroot.crt");
  // The body is valid base64 inside proper markers, so this block gets past PEM decoding and fails
  // when it is parsed as a certificate.
  const std::string notDer = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const auto read = files({
      {"prose", "no certificate here\n"},
      {"empty", ""},
      {"cut block", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
      {"not der", notDer},
      {"not der before a good block", notDer + bundle},
      {"good", bundle},
  });
  struct Case {
    std::vector<std::string> names;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {{"prose"}, "Bad PEM data"},
      {{"empty"}, "Bad PEM data"},
      {{"cut block"}, "Bad PEM data"},
      {{"not der"}, "x509: malformed certificate"},
      // Only the first block is read, so a good one after it does not help.
      {{"not der before a good block"}, "x509: malformed certificate"},
      // The reader's error comes back unchanged, after the files that were fine.
      {{"good", "missing"}, "no file missing"},
      {{"good", "prose"}, "Bad PEM data"},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf(loadTLSConfig(c.names, read));
    // In each case the last name is the one that fails, so it serves as the label.
    EXPECT_TRUE(error.starts_with(c.wantPrefix)) << c.names.back() << ": " << error;
  }
}

TEST(LoadTLSConfig, ReadsTheAssetStore) {
  // This asset exists but holds no PEM block, so its error differs from that of the absent asset
  // below.
  EXPECT_EQ(errorOf(LoadTLSConfig({"assets/client/page.html"})), "Bad PEM data");
  EXPECT_EQ(errorOf(LoadTLSConfig({"assets/client/tls/other.crt"})),
            "Asset assets/client/tls/other.crt not found");
}

TEST(LoadHostRootsTLSConfig, VerifiesThePeer) {
  const auto config = kelvo::client::LoadHostRootsTLSConfig();
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ(SSL_CTX_get_verify_mode((*config)->context->native_handle()), SSL_VERIFY_PEER);
}

enum class Outcome { accepted, refused };

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Outcome;
// failed comparisons then print the word.
void PrintTo(Outcome outcome, std::ostream* os) {
  *os << (outcome == Outcome::accepted ? "accepted" : "refused");
}

// Real handshakes on 127.0.0.1 against a server presenting certificates of the local CA chain.
class TlsHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kelvo::settings::kLocalCaDir.empty()) {
      GTEST_SKIP() << "this build embeds a deployment's roots; there is no local CA to serve";
    }
  }

  // The client's view of one handshake with a server that presents `serverChain`, checking
  // `serverName` the way every connection to the tunnel server does.
  static Outcome handshake(const kelvo::conn::TlsConfig& config, std::string_view serverChain,
                           const std::string& serverName) {
    asio::io_context io;
    ssl::context serverContext(ssl::context::tls_server);
    serverContext.use_certificate_chain_file(localCaFile(serverChain));
    serverContext.use_private_key_file(localCaFile("server.key"), ssl::context::pem);
    // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed,
    // so the client can connect before the accept handler has run.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ssl::stream<tcp::socket> server(io, serverContext);
    // The server's own handshake result is dropped, because the outcome is judged from the
    // client's side.
    acceptor.async_accept(server.next_layer(), [&](error_code ec) {
      if (!ec) server.async_handshake(ssl::stream_base::server, [](error_code) {});
    });

    ssl::stream<tcp::socket> client(io, *config.context);
    client.set_verify_callback(ssl::host_name_verification(serverName));
    // Starts as an error, so a handshake that never reports back cannot count as accepted.
    error_code result = asio::error::would_block;
    client.next_layer().async_connect(acceptor.local_endpoint(), [&](error_code ec) {
      if (ec) {
        result = ec;
        return;
      }
      client.async_handshake(ssl::stream_base::client, [&](error_code handshakeEc) {
        result = handshakeEc;
      });
    });
    // The handlers capture locals by reference, so they have to finish here, before this function
    // returns.
    io.run();

    if (!result) return Outcome::accepted;
    // Anything but a failed verification would be a fault of the test itself.
    EXPECT_EQ(result.category(), asio::error::get_ssl_category()) << result.message();
    // The value is a packed OpenSSL error code; the reason has to be extracted before it can be
    // compared.
    EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(result.value())),
              SSL_R_CERTIFICATE_VERIFY_FAILED)
        << result.message();
    return Outcome::refused;
  }
};

TEST_F(TlsHandshake, EmbeddedRootsTrustServersOfTheIntermediateWithTheirName) {
  const auto config = LoadTLSConfig(kelvo::client::rootCrtPaths());
  ASSERT_TRUE(config) << config.error().Message();
  struct Case {
    std::string_view label;
    std::string_view serverChain;
    std::string serverName;
    Outcome want;
  };
  const Case cases[] = {
      {"chain up to the intermediate", "server-chain.crt", "127.0.0.1", Outcome::accepted},
      // The trusted intermediate is an anchor although it is not self-signed.
      {"leaf alone", "server.crt", "127.0.0.1", Outcome::accepted},
      {"host name", "server-chain.crt", "localhost", Outcome::accepted},
      {"other host name", "server-chain.crt", "example.com", Outcome::refused},
      {"other address", "server-chain.crt", "127.0.0.2", Outcome::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handshake(**config, c.serverChain, c.serverName), c.want) << c.label;
  }
}

// Both cases supply the same two certificates. Joined in one file, the intermediate comes second
// and is ignored, so the server is refused; as separate files both are trusted and it is accepted,
// which shows that the certificates themselves are not the cause.
TEST_F(TlsHandshake, TrustsOnlyTheFirstBlockOfEachFile) {
  const std::string root = readLocalCaFile("root.crt");
  const std::string intermediate = readLocalCaFile("intermediate.crt");
  const auto read = files({
      {"root first", root + intermediate},
      {"root", root},
      {"intermediate", intermediate},
  });
  struct Case {
    std::vector<std::string> names;
    Outcome want;
  };
  // The server presents its own certificate only, so it chains to the intermediate alone.
  const Case cases[] = {
      {{"root first"}, Outcome::refused},
      {{"root", "intermediate"}, Outcome::accepted},
  };
  for (const auto& c : cases) {
    const auto config = loadTLSConfig(c.names, read);
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(handshake(**config, "server.crt", "127.0.0.1"), c.want) << c.names.back();
  }
}

TEST(ServerName, IsTheHostOfTheAddress) {
  struct Case {
    std::string_view address;
    std::string want;
  };
  // The brackets around an IPv6 address belong to the address-with-port notation and must go,
  // since the name is compared with the bare address in the certificate.
  const Case cases[] = {
      {"127.0.0.1:4443", "127.0.0.1"},
      {"[::1]:4443", "::1"},
      {"tunnel.example.net:4443", "tunnel.example.net"},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo::client::serverName(c.address), c.want) << c.address;
}

TEST(ServerName, RefusesAnAddressWithoutPort) {
  // Caught by hand because the message is compared as well as the type.
  try {
    kelvo::client::serverName("127.0.0.1");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "address 127.0.0.1: missing port in address");
  }
}

}  // namespace
