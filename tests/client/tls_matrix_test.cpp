// The client's TLS against a real server (openssl s_server on 127.0.0.1) restricted to one
// protocol version, suite and key-exchange group at a time: every combination a tunnel server or
// the account service may offer works; old protocols, strangers' certificates and wrong names
// fail. Run under the emulator too, this checks what the release's own OpenSSL build keeps.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/tls.hpp"
#include "conn/dial.hpp"
#include "tests/conn/loopback.hpp"

namespace kelvo::conn::testing {
namespace {

namespace fs = std::filesystem;

struct ClosePipe {
  void operator()(FILE* pipe) const { ::pclose(pipe); }
};
using Pipe = std::unique_ptr<FILE, ClosePipe>;

// A quoted word for the shell.
std::string quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The host's openssl program with an empty configuration, so that nothing but a case's own
// arguments limits the server.
class Openssl {
 public:
  Openssl() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-tls-matrix-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    dir_ = pattern;
    std::ofstream(dir_ / "empty.cnf").close();
  }
  ~Openssl() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Openssl(const Openssl&) = delete;
  Openssl& operator=(const Openssl&) = delete;

  fs::path File(const std::string& name) const { return dir_ / name; }

  // Runs openssl with `args` (already quoted); its output and error together.
  Pipe Start(const std::string& args) const {
    const std::string command = "OPENSSL_CONF=" + quoted(File("empty.cnf").string()) +
                                " timeout 60 openssl " + args + " 2>&1";
    Pipe pipe(::popen(command.c_str(), "r"));
    if (!pipe) throw std::runtime_error("cannot start openssl");
    return pipe;
  }

  std::string Run(const std::string& args) const {
    Pipe pipe = Start(args);
    std::string out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) out += line;
    return out;
  }

  // A self-signed certificate for 127.0.0.1 with a new key of `keyArgs`: NAME.crt and NAME.key.
  void MakeCert(const std::string& name, const std::string& keyArgs) const {
    const std::string out = Run("req -x509 -nodes -days 2 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 " + keyArgs +
                                " -keyout " + quoted(File(name + ".key").string()) +
                                " -out " + quoted(File(name + ".crt").string()));
    if (!fs::exists(File(name + ".crt"))) throw std::runtime_error("openssl req: " + out);
  }

 private:
  fs::path dir_;
};

struct Case {
  const char* name;
  const char* cert;  // rsa, ec (both trusted) or stranger
  std::vector<std::string> server;  // s_server's limits
  const char* serverName;  // what the client checks the certificate against
  bool works;
  const char* version = "";  // as s_server reports it, when it works
  const char* suite = "";
};

class TlsMatrixTest : public ConnTest {
 protected:
  static void SetUpTestSuite() {
    openssl_ = std::make_unique<Openssl>();
    openssl_->MakeCert("rsa", "-newkey rsa:2048");
    openssl_->MakeCert("ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
    openssl_->MakeCert("stranger", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
  }
  static void TearDownTestSuite() { openssl_.reset(); }

  // The client's settings, trusting the rsa and the ec certificate, checking `serverName`.
  static std::shared_ptr<const TlsConfig> ClientSettings(const std::string& serverName) {
    std::map<std::string, std::string> pem{{"rsa", readFile(openssl_->File("rsa.crt"))},
                                           {"ec", readFile(openssl_->File("ec.crt"))}};
    auto config = client::loadTLSConfig(
        {"rsa", "ec"}, [&](const std::string& name) -> std::expected<std::string, util::Error> {
          return pem.at(name);
        });
    if (!config) throw std::runtime_error(config.error().Message());
    (*config)->serverName = serverName;
    return *config;
  }

  static std::unique_ptr<Openssl> openssl_;
};

std::unique_ptr<Openssl> TlsMatrixTest::openssl_;

// One line through s_server's line reverser; the error that stopped it, or "".
asio::awaitable<std::string> Exchange(std::string address, std::shared_ptr<const TlsConfig> tls) {
  auto conn = co_await Dial(co_await asio::this_coro::executor, address, "tls", tls);
  if (!conn) co_return conn.error().Message();
  std::string failure;
  try {
    co_await WriteAll(**conn, "kelvo\n");
    const std::string back = co_await ReadExactly(**conn, 6);
    if (back != "ovlek\n") failure = "the server answered " + back;
  } catch (const boost::system::system_error& e) {
    failure = e.code().message();
    if (failure.empty()) failure = "failed";
  }
  (*conn)->Close();
  co_return failure;
}

#if defined(__mips__)
constexpr const char* kFirstTls13Suite = "TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kFirstTls12Rsa = "ECDHE-RSA-CHACHA20-POLY1305";
#else
constexpr const char* kFirstTls13Suite = "TLS_AES_128_GCM_SHA256";
constexpr const char* kFirstTls12Rsa = "ECDHE-RSA-AES128-GCM-SHA256";
#endif

TEST_F(TlsMatrixTest, EveryOfferedCombinationWorksAndOldOrUntrustedServersFail) {
  const Case cases[] = {
      {"1.3 AES-128-GCM X25519 RSA", "rsa",
       {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "X25519"}, "127.0.0.1",
       true, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
      {"1.3 AES-256-GCM P-256 RSA", "rsa",
       {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384", "-groups", "P-256"}, "127.0.0.1",
       true, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
      {"1.3 ChaCha20 P-384 RSA", "rsa",
       {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", "-groups", "P-384"},
       "127.0.0.1", true, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
      {"1.3 ChaCha20 X25519 ECDSA", "ec",
       {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", "-groups", "X25519"},
       "127.0.0.1", true, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
      {"1.3 AES-128-GCM P-384 ECDSA", "ec",
       {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "P-384"}, "127.0.0.1",
       true, "TLSv1.3", "TLS_AES_128_GCM_SHA256"},
      {"1.2 ECDHE-RSA AES-128-GCM X25519", "rsa",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-groups", "X25519"}, "127.0.0.1",
       true, "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256"},
      {"1.2 ECDHE-RSA AES-256-GCM P-256", "rsa",
       {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384", "-groups", "P-256"}, "127.0.0.1",
       true, "TLSv1.2", "ECDHE-RSA-AES256-GCM-SHA384"},
      {"1.2 ECDHE-RSA ChaCha20 P-384", "rsa",
       {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305", "-groups", "P-384"}, "127.0.0.1",
       true, "TLSv1.2", "ECDHE-RSA-CHACHA20-POLY1305"},
      {"1.2 ECDHE-ECDSA AES-128-GCM X25519", "ec",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-groups", "X25519"}, "127.0.0.1",
       true, "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"1.2 ECDHE-ECDSA ChaCha20 P-256", "ec",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305", "-groups", "P-256"}, "127.0.0.1",
       true, "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // A server that takes every suite gets the client's first choice: ChaCha20 on MIPS, which
      // has no AES instructions, AES-GCM elsewhere.
      {"1.3 any suite, the client's choice", "rsa", {"-tls1_3", "-groups", "X25519"}, "127.0.0.1",
       true, "TLSv1.3", kFirstTls13Suite},
      {"1.2 any cipher, the client's choice", "rsa", {"-tls1_2", "-groups", "X25519"},
       "127.0.0.1", true, "TLSv1.2", kFirstTls12Rsa},
      // What the client does not offer: CBC, RSA key exchange, finite-field groups.
      {"1.2 CBC only", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256"}, "127.0.0.1",
       false},
      {"1.2 RSA key exchange only", "rsa", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"},
       "127.0.0.1", false},
      {"1.3 finite-field groups only", "rsa", {"-tls1_3", "-groups", "ffdhe2048"}, "127.0.0.1",
       false},
      // Below 1.2 the client has no protocol to speak.
      {"1.1 only", "rsa", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "127.0.0.1", false},
      {"1.0 only", "rsa", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "127.0.0.1", false},
      // The chain and the name are checked whatever the protocol.
      {"1.3 untrusted certificate", "stranger", {"-tls1_3"}, "127.0.0.1", false},
      {"1.2 untrusted certificate", "stranger", {"-tls1_2"}, "127.0.0.1", false},
      {"1.3 certificate for another name", "rsa", {"-tls1_3"}, "tunnel.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = "s_server -accept 127.0.0.1:0 -naccept 1 -rev";
    args += " -cert " + quoted(openssl_->File(std::string(c.cert) + ".crt").string());
    args += " -key " + quoted(openssl_->File(std::string(c.cert) + ".key").string());
    for (const std::string& arg : c.server) args += " " + quoted(arg);
    Pipe server = openssl_->Start(args);
    std::string out;
    std::string address;
    char line[512];
    while (address.empty() && std::fgets(line, sizeof line, server.get()) != nullptr) {
      out += line;
      const std::string text = line;
      if (text.starts_with("ACCEPT ")) address = text.substr(7, text.find_last_not_of("\r\n") - 6);
    }
    ASSERT_FALSE(address.empty()) << out;

    const std::string failure = loop_.Run(Exchange(address, ClientSettings(c.serverName)));
    while (std::fgets(line, sizeof line, server.get()) != nullptr) out += line;
    if (c.works) {
      EXPECT_EQ(failure, "");
      EXPECT_NE(out.find(std::string("Protocol version: ") + c.version + "\n"), std::string::npos)
          << out;
      EXPECT_NE(out.find(std::string("Ciphersuite: ") + c.suite + "\n"), std::string::npos) << out;
    } else {
      EXPECT_NE(failure, "") << out;
    }
  }
}

}  // namespace
}  // namespace kelvo::conn::testing
