#include "client/auth_http_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <optional>
#include <sstream>

#include "conn/close_on_exit.hpp"
#include "conn/dial.hpp"
#include "conn/errors.hpp"
#include "conn/http_proxy.hpp"
#include "conn/tls_config.hpp"
#include "kelvo/build_settings.hpp"
#include "util/format.hpp"
#include "util/gunzip.hpp"
#include "util/host_port.hpp"
#include "util/no_throw.hpp"
#include "util/url.hpp"

namespace kelvo::client {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using conn::Clock;
using Result = std::expected<AuthHttpClient::Response, util::Error>;

namespace {

// Far beyond any account's answer; only a broken or hostile peer reaches them.
constexpr std::size_t kMaxAnswerBytes = 16 << 20;
constexpr std::uint32_t kMaxHeadBytes = 64 << 10;
// The connections of the login, in their log lines: "[auth:1f3a9c0] New connection to: ...".
constexpr std::string_view kConnType = "auth";

// Where a URL's request goes.
struct Target {
  std::string host;         // the Host header: the URL's host[:port] as written
  std::string address;      // host:port to connect to
  std::string serverName;  // the name the certificate must carry
  std::string target;       // path and query
};

std::expected<Target, util::Error> targetOf(const std::string& url) {
  auto parsed = util::ParseUrl(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->scheme != "https" || parsed->host.empty()) {
    return std::unexpected(util::Errorf("unsupported URL %q", url.substr(0, url.find('?'))));
  }
  Target t;
  t.host = parsed->host;
  t.serverName = parsed->Hostname();
  const std::string port = parsed->Port().empty() ? "443" : parsed->Port();
  t.address = util::JoinHostPort(t.serverName, port);
  const std::size_t path = url.find_first_of("/?", std::string_view("https://").size());
  t.target = path == std::string::npos ? "/" : url.substr(path);
  if (t.target.starts_with('?')) t.target.insert(0, "/");
  return t;
}

// The oldest queued OpenSSL error as text, and the queue emptied.
std::string takeOpensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

// The standard check: the host's trusted roots, plus the build's extra CA file when it names one.
std::expected<std::shared_ptr<asio::ssl::context>, util::Error> defaultRoots() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  conn::SetOwnTlsSettings(context->native_handle());
  error_code ignored;  // a host without a store only fails every check
  context->set_default_verify_paths(ignored);
  if (!settings::kAuthCaFile.empty()) {
    const std::string file(settings::kAuthCaFile);
    if (X509_STORE_load_file(SSL_CTX_get_cert_store(context->native_handle()), file.c_str()) != 1) {
      return std::unexpected(
          util::Errorf("cannot load the CA file %s: %s", file, takeOpensslError()));
    }
  }
  return context;
}

// The chain check of the account service's connection, which keeps OpenSSL's reason for a
// refusal ("unable to get local issuer certificate", "hostname mismatch"): the TLS layer reports
// every refusal alike, and a user needs to know which it was.
struct VerifyRecord {
  std::string reason;

  static int check(X509_STORE_CTX* store, void* arg) {
    const int ok = X509_verify_cert(store);
    if (ok <= 0) {
      static_cast<VerifyRecord*>(arg)->reason =
          X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
    }
    return ok;
  }

  // Makes `context` check its peer for `name` (a host name or an IP address) while recording.
  void Attach(asio::ssl::context& context, const std::string& name) {
    SSL_CTX* ctx = context.native_handle();
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    error_code notAnIp;
    asio::ip::make_address(name, notAnIp);
    if (notAnIp) {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    }
    SSL_CTX_set_cert_verify_callback(ctx, &VerifyRecord::check, this);
  }
};

// A proxy URL's parse error without the URL, which may carry the proxy's password.
util::Error proxyParseError(std::string_view raw, const util::Error& error) {
  std::string_view reason = error.Message();
  for (const std::string_view url : {raw.substr(0, raw.find('#')), raw}) {
    const std::string prefix = "parse " + std::string(url) + ": ";
    if (reason.starts_with(prefix)) {
      reason.remove_prefix(prefix.size());
      return util::Errorf("the proxy URL does not parse: %s", reason);
    }
  }
  return util::Error("the proxy URL does not parse");
}

// The proxy's host:port, for the texts of a failure: its credentials stay out.
std::expected<std::string, util::Error> checkProxy(const std::string& proxy) {
  auto url = util::ParseUrl(proxy);
  if (!url) return std::unexpected(proxyParseError(proxy, url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(
        util::Errorf("the proxy URL's scheme %q is neither http nor https", url->scheme));
  }
  return conn::ProxyAddress(*url);
}

std::string requestText(http::verb method, const Target& target,
                        const AuthHttpClient::Headers& headers, std::string_view body) {
  http::request<http::string_body> request{method, target.target, 11};
  // The platform client's order: Host, User-Agent, Content-Length, the others, Accept-Encoding.
  request.set(http::field::host, target.host);
  const auto isAgent = [](const auto& header) {
    return boost::beast::iequals(header.first, "User-Agent");
  };
  for (const auto& header : headers) {
    if (isAgent(header)) request.insert(header.first, header.second);
  }
  // A GET without a body says nothing of one.
  if (method != http::verb::get || !body.empty()) request.content_length(body.size());
  for (const auto& header : headers) {
    if (!isAgent(header)) request.insert(header.first, header.second);
  }
  // The answer may come compressed; gzip is decoded below, as the platform client does.
  request.set(http::field::accept_encoding, "gzip");
  request.body() = body;
  std::ostringstream text;
  text << request;
  return std::move(text).str();
}

// `op`, unless `deadline` comes first: then none, and `op` is cancelled.
template <class T>
asio::awaitable<std::optional<T>> within(Clock::time_point deadline, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (std::move(op) || timer.async_wait(util::kNoThrow));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

using Parser = http::response_parser<http::string_body>;

// Reads one final answer; 1xx interim answers other than 101 are skipped. The connection's
// deadline bounds it.
asio::awaitable<std::expected<AuthHttpClient::Response, std::string>> readAnswer(
    conn::LoggedConn& connection) {
  std::optional<Parser> parser;
  const auto fresh = [&parser] {
    parser.emplace();
    parser->header_limit(kMaxHeadBytes);
    parser->body_limit(kMaxAnswerBytes);
  };
  fresh();
  boost::beast::flat_buffer buffer;
  const auto failure = [&parser](error_code ec) -> std::string {
    if (ec == conn::Errc::timeout) {
      return parser->is_header_done()
                 ? "context deadline exceeded (Client.Timeout or context cancellation while "
                   "reading body)"
                 : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    }
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      return util::Sprintf("the answer is larger than %d bytes", kMaxAnswerBytes);
    }
    if (ec == http::error::partial_message || ec == conn::Errc::eof) {
      return parser->got_some() ? "unexpected EOF" : "EOF";
    }
    if (ec.category() == make_error_code(http::error::need_more).category()) {
      return util::Sprintf("malformed HTTP response: %s", ec.message());
    }
    return ec.message();
  };
  for (;;) {
    if (buffer.size() > 0) {
      error_code ec;
      const std::size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return std::unexpected(failure(ec));
      if (parser->is_done()) {
        const unsigned status = parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
        fresh();
        continue;
      }
      if (!ec && used > 0) continue;
    }
    auto space = buffer.prepare(4096);
    const conn::IoResult r = co_await connection.Read(
        std::span(static_cast<char*>(space.data()), space.size()));
    if (r.ec == conn::Errc::eof) {
      if (!parser->got_some()) co_return std::unexpected(failure(r.ec));
      error_code ec;
      parser->put_eof(ec);
      if (!ec && !parser->is_done()) ec = http::error::partial_message;
      if (ec) co_return std::unexpected(failure(ec));
      break;
    }
    if (r.ec) co_return std::unexpected(failure(r.ec));
    buffer.commit(r.n);
  }

  auto message = parser->release();
  AuthHttpClient::Response response{message.result_int(), std::move(message.body()),
                                    std::string(message[http::field::location])};
  if (boost::beast::iequals(message[http::field::content_encoding], "gzip")) {
    auto plain = util::Gunzip(response.Body, kMaxAnswerBytes);
    if (!plain) co_return std::unexpected(plain.error().Message());
    response.Body = std::move(*plain);
  }
  co_return response;
}

// The trust of one exchange: the account service's check records why it refused.
struct Trust {
  std::shared_ptr<asio::ssl::context> service;
  std::shared_ptr<asio::ssl::context> proxy;
  const VerifyRecord* record = nullptr;  // none when the caller gave the roots
};

asio::awaitable<std::expected<AuthHttpClient::Response, std::string>> exchange(
    std::string proxy, AuthLimits limits, Trust trust, Target target, std::string request) {
  const auto start = Clock::now();
  const auto whole = start + limits.exchange;
  const auto step = [whole](std::chrono::milliseconds limit) {
    return std::min(whole, Clock::now() + limit);
  };
  auto executor = co_await asio::this_coro::executor;
  auto tls = std::make_shared<const conn::TlsConfig>(
      conn::TlsConfig{trust.service, target.serverName, nullptr});

  std::shared_ptr<conn::LoggedConn> connection;
  if (proxy.empty()) {
    auto dialled =
        co_await within(step(limits.connect),
                        conn::Dial(executor, target.address, std::string(kConnType), tls));
    if (!dialled) co_return std::unexpected(util::Sprintf("dial tcp %s: i/o timeout", target.address));
    if (!*dialled) co_return std::unexpected(dialled->error().Message());
    connection = std::move(**dialled);
  } else {
    auto proxyHost = checkProxy(proxy);
    if (!proxyHost) co_return std::unexpected(proxyHost.error().Message());
    auto dialled = co_await within(
        step(limits.connect), conn::DialHttpProxy(executor, proxy, target.address,
                                                  std::string(kConnType), tls, trust.proxy));
    if (!dialled) {
      co_return std::unexpected(util::Sprintf("proxyconnect tcp: %s: i/o timeout", *proxyHost));
    }
    if (!*dialled) co_return std::unexpected(dialled->error().Message());
    connection = std::move(**dialled);
  }
  const conn::CloseOnExit close(connection);

  // The TLS handshake runs on the first write.
  connection->SetDeadline(step(limits.handshake));
  const conn::IoResult written = co_await connection->Write(request);
  if (written.ec == conn::Errc::timeout && Clock::now() < whole) {
    co_return std::unexpected("net/http: TLS handshake timeout");
  }
  connection->SetDeadline(whole);
  if (written.ec == conn::Errc::timeout) {
    co_return std::unexpected(
        "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  }
  if (written.ec && trust.record && !trust.record->reason.empty()) {
    co_return std::unexpected("tls: failed to verify certificate: " + trust.record->reason);
  }
  if (written.ec) co_return std::unexpected(written.ec.message());
  co_return co_await readAnswer(*connection);
}

}  // namespace

AuthHttpClient::AuthHttpClient(std::string httpProxy, AuthLimits limits,
                               std::shared_ptr<asio::ssl::context> roots)
    : proxy_(std::move(httpProxy)), limits_(limits), roots_(std::move(roots)) {}

std::expected<std::string, util::Error> RedirectTarget(const std::string& base,
                                                       const std::string& location) {
  auto ref = util::ParseUrl(location);
  if (!ref) return std::unexpected(std::move(ref.error()));
  std::string target = location.substr(0, location.find('#'));
  if (!ref->scheme.empty()) return target;
  auto from = util::ParseUrl(base);
  if (!from) return std::unexpected(std::move(from.error()));
  const std::string origin = from->scheme + "://" + from->host;
  if (target.starts_with("//")) return from->scheme + ":" + target;
  if (target.starts_with('/')) return origin + target;
  const std::string baseTarget = base.substr(0, base.find('#'));
  const std::size_t pathStart = baseTarget.find('/', from->scheme.size() + 3);
  std::string path = pathStart == std::string::npos ? "/" : baseTarget.substr(pathStart);
  path = path.substr(0, path.find('?'));
  if (target.empty()) return origin + path + (from->rawQuery.empty() ? "" : "?" + from->rawQuery);
  if (target.starts_with('?')) return origin + path + target;
  return origin + path.substr(0, path.rfind('/') + 1) + target;
}

Result AuthHttpClient::Post(const std::string& url, const Headers& headers,
                            std::string_view body) const {
  std::string at = url;
  const char* method = "Post";
  Headers sent = headers;
  std::string_view content = body;
  for (int redirects = 0;; ++redirects) {
    auto answer = once(method, at, sent, content);
    if (!answer) return answer;
    const unsigned status = answer->Status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 ||
                          status == 308;
    if (!redirect || answer->Location.empty()) return answer;
    // The signature in the query is nobody's business in a log line.
    const auto failure = [&](std::string_view why) {
      return std::unexpected(util::Errorf("%s %q: %s", method, at.substr(0, at.find('?')), why));
    };
    if (redirects == kMaxRedirects) {
      return failure(util::Sprintf("stopped after %d redirects", kMaxRedirects));
    }
    auto next = RedirectTarget(at, answer->Location);
    if (!next) return failure(util::Sprintf("failed to follow the redirect: %v", next.error()));
    if (!next->starts_with("https://")) {
      return failure(util::Sprintf("%d redirect to %q refused: the login goes over https only",
                                   status, next->substr(0, next->find('?'))));
    }
    if (status != 307 && status != 308) {
      // As the platform's client does: the POST becomes a GET, and its body stays behind.
      method = "Get";
      content = {};
      std::erase_if(sent, [](const auto& header) {
        return boost::beast::iequals(header.first, "Content-Type");
      });
    }
    at = std::move(*next);
  }
}

Result AuthHttpClient::once(const char* method, const std::string& url, const Headers& headers,
                            std::string_view body) const {
  // The signature in the query is nobody's business in a log line.
  const auto failure = [method, shown = url.substr(0, url.find('?'))](std::string_view why) {
    return std::unexpected(util::Errorf("%s %q: %s", method, shown, why));
  };
  auto target = targetOf(url);
  if (!target) return failure(target.error().Message());
  Trust trust{roots_, roots_};
  VerifyRecord record;
  if (!roots_) {
    // Two stores: the proxy's certificate names the proxy, not the account service.
    auto service = defaultRoots();
    if (!service) return failure(service.error().Message());
    auto proxy = defaultRoots();
    if (!proxy) return failure(proxy.error().Message());
    record.Attach(**service, target->serverName);
    trust = {std::move(*service), std::move(*proxy), &record};
  }

  std::string request = requestText(std::string_view(method) == "Get" ? http::verb::get
                                                                      : http::verb::post,
                                    *target, headers, body);
  asio::io_context io(1);
  std::expected<Response, std::string> outcome;
  std::exception_ptr fault;
  asio::co_spawn(asio::make_strand(io),
                 exchange(proxy_, limits_, std::move(trust), std::move(*target),
                          std::move(request)),
                 [&](std::exception_ptr e, std::expected<Response, std::string> r) {
                   fault = e;
                   outcome = std::move(r);
                 });
  io.run();
  if (fault) std::rethrow_exception(fault);
  if (!outcome) return failure(outcome.error());
  return std::move(*outcome);
}

}  // namespace kelvo::client
