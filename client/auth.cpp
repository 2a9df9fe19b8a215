#include "client/auth.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "client/exit.hpp"
#include "kelvo/build_settings.hpp"
#include "log/logger.hpp"
#include "util/format.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/url.hpp"

namespace kelvo::client {

// Found by the decoder through argument-dependent lookup, so they live in this namespace.
void BindJson(util::JsonObjectReader& reader, AuthTunnel& tunnel) {
  reader.Field("Subdomain", tunnel.Subdomain)
      .Field("Hostname", tunnel.Hostname)
      .Field("Protocols", tunnel.Protocols)
      .Field("HttpAuth", tunnel.HttpAuth)
      .Field("RemotePort", tunnel.RemotePort)
      .Field("TunnelId", tunnel.TunnelId)
      .Field("Https", tunnel.Https);
}

void BindJson(util::JsonObjectReader& reader, AuthData& data) {
  reader.Field("ServerAddr", data.ServerAddr)
      .Field("InspectAddr", data.InspectAddr)
      .Field("UserId", data.UserId)
      .Field("UserLevel", data.UserLevel)
      .Field("UserExpire", data.UserExpire)
      .Field("Tunnels", data.Tunnels)
      .Field("ServerType", data.ServerType)
      .Field("Version", data.Version);
}

void BindJson(util::JsonObjectReader& reader, AuthRespon& respon) {
  reader.Field("success", respon.Success)
      .Field("errorCode", respon.ErrorCode)
      .Field("msg", respon.Msg)
      .Field("data", respon.Data);
}

namespace {

constexpr std::string_view kAuthPath = "/auth";
constexpr auto kSignatureLifetime = std::chrono::minutes(5);
constexpr auto kFirstWait = std::chrono::seconds(1);
constexpr auto kLongestWait = std::chrono::seconds(30);

// Dialling may take 10 s, the TLS handshake 10 s and the whole exchange 30 s. libcurl bounds
// connecting, a proxy's CONNECT and the TLS handshake together with one limit, so that limit is
// the sum of the two: no set-up that keeps within both is cut, and a slow dial can use time left
// over from the handshake. The whole exchange, set-up included, keeps its 30 s.
constexpr long kSetupTimeoutMs = 20'000;
constexpr long kExchangeTimeoutMs = 30'000;
// Far beyond any account's answer; only a broken or hostile peer reaches it.
constexpr std::size_t kMaxAnswerBytes = 16 << 20;
// The platform client's own limit.
constexpr long kMaxRedirects = 10;

std::mutex& serverVersionMutex() {
  static std::mutex mu;
  return mu;
}

std::string& serverVersionText() {
  static std::string text;
  return text;
}

// libcurl's global set-up, once per process. The first call comes from AuthRun, before the
// io_context threads exist; the log writers already run but never touch libcurl or OpenSSL.
CURLcode initCurl() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

std::string md5Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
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

// "https://host:port/path" of a URL, without its query: the signature is nobody's business in
// a log line.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

// ---- the HTTPS client ------------------------------------------------------------------------

struct AuthHttpClient::State {
  struct CurlCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
  };
  struct ListCleanup {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
  };

  std::unique_ptr<CURL, CurlCleanup> handle;
  std::unique_ptr<curl_slist, ListCleanup> headers;
  std::string proxy;
  std::string body;
  // Set by a callback that refuses, since libcurl's own text for that is generic.
  std::string callback_error;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  template <class T>
  void set(CURLoption option, T value) {
    if (const CURLcode code = curl_easy_setopt(handle.get(), option, value); code != CURLE_OK) {
      throw std::runtime_error(util::Sprintf("libcurl option %d: %s", static_cast<int>(option),
                                             curl_easy_strerror(code)));
    }
  }

  static std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<State*>(user);
    const std::size_t n = size * count;
    if (state->body.size() + n > kMaxAnswerBytes) {
      state->callback_error = util::Sprintf("the answer is larger than %d bytes", kMaxAnswerBytes);
      return 0;  // libcurl ends the transfer with a write error
    }
    state->body.append(data, n);
    return n;
  }

  // Adds the extra CA file to the store of a TLS connection. libcurl loads the host's roots into
  // that same store (after this call, in the version we build with), so both are trusted.
  static CURLcode onSslContext(CURL*, void* ssl_ctx, void* user) {
    auto* state = static_cast<State*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    const std::string file(settings::kAuthCaFile);
    if (store == nullptr || X509_STORE_load_file(store, file.c_str()) != 1) {
      state->callback_error =
          util::Sprintf("cannot load the CA file %s: %s", file, takeOpensslError());
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  util::MaybeError applyProxy() {
    if (proxy.empty()) {
      // Direct, and libcurl must not take a proxy from the environment either.
      set(CURLOPT_PROXY, "");
      return std::nullopt;
    }
    auto url = util::ParseUrl(proxy);
    if (!url) return proxyParseError(proxy, url.error());
    if (url->scheme != "http" && url->scheme != "https") {
      return util::Errorf("the proxy URL's scheme %q is neither http nor https", url->scheme);
    }
    std::string host = url->Hostname();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string port = url->Port();
    if (port.empty()) port = url->scheme == "https" ? "443" : "80";
    set(CURLOPT_PROXY, (url->scheme + "://" + host + ":" + port).c_str());
    // Every request goes through the proxy, whatever no_proxy says.
    set(CURLOPT_NOPROXY, "");
    if (url->has_user) {
      // Sent as Basic credentials with the CONNECT, as the platform client does.
      set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      set(CURLOPT_PROXYUSERNAME, url->user.c_str());
      set(CURLOPT_PROXYPASSWORD, url->password.c_str());
    }
    return std::nullopt;
  }
};

AuthHttpClient::AuthHttpClient(std::string http_proxy) : state_(std::make_unique<State>()) {
  if (const CURLcode code = initCurl(); code != CURLE_OK) {
    throw std::runtime_error(util::Sprintf("libcurl set-up failed: %s", curl_easy_strerror(code)));
  }
  state_->handle.reset(curl_easy_init());
  if (!state_->handle) throw std::runtime_error("libcurl could not make a handle");
  state_->proxy = std::move(http_proxy);

  State& s = *state_;
  s.set(CURLOPT_ERRORBUFFER, s.error_buffer.data());
  s.set(CURLOPT_NOSIGNAL, 1L);
  s.set(CURLOPT_PROTOCOLS_STR, "https");
  s.set(CURLOPT_CONNECTTIMEOUT_MS, kSetupTimeoutMs);
  s.set(CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
  // The standard check: the host's roots (libcurl's default store) and the host name.
  s.set(CURLOPT_SSL_VERIFYPEER, 1L);
  s.set(CURLOPT_SSL_VERIFYHOST, 2L);
  s.set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  s.set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!settings::kAuthCaFile.empty()) {
    // A cached store would be shared with later connections behind this callback's back; each
    // connection builds its own instead.
    s.set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    s.set(CURLOPT_SSL_CTX_FUNCTION, &State::onSslContext);
    s.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&s));
  }
  // Asks for a gzip-compressed answer and decompresses it, as the platform client does.
  s.set(CURLOPT_ACCEPT_ENCODING, "gzip");
  // Redirects as the platform client follows them, but never away from https.
  s.set(CURLOPT_FOLLOWLOCATION, 1L);
  s.set(CURLOPT_MAXREDIRS, kMaxRedirects);
  s.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  s.set(CURLOPT_WRITEFUNCTION, &State::onData);
  s.set(CURLOPT_WRITEDATA, static_cast<void*>(&s));
}

AuthHttpClient::~AuthHttpClient() = default;
AuthHttpClient::AuthHttpClient(AuthHttpClient&&) noexcept = default;
AuthHttpClient& AuthHttpClient::operator=(AuthHttpClient&&) noexcept = default;

std::expected<AuthHttpClient::Response, util::Error> AuthHttpClient::Post(
    const std::string& url, const std::vector<std::string>& headers, std::string_view body) {
  State& s = *state_;
  const auto failure = [&url](std::string_view text) {
    return std::unexpected(util::Errorf("Post %q: %s", withoutQuery(url), text));
  };
  if (auto error = s.applyProxy()) return failure(error->Message());

  // Only the platform client's headers: no "Accept: */*", and no "Expect: 100-continue" pause
  // before a larger body.
  std::vector<std::string> lines = headers;
  lines.insert(lines.end(), {"Accept:", "Expect:"});
  s.headers.reset();
  for (const std::string& line : lines) {
    // The head of a list never changes once it has one item.
    curl_slist* head = curl_slist_append(s.headers.get(), line.c_str());
    if (head == nullptr) throw std::runtime_error("libcurl could not add a header");
    if (!s.headers) s.headers.reset(head);
  }
  s.set(CURLOPT_HTTPHEADER, s.headers.get());
  s.set(CURLOPT_URL, url.c_str());
  s.set(CURLOPT_POST, 1L);
  s.set(CURLOPT_POSTFIELDS, body.data());
  s.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  s.body.clear();
  s.callback_error.clear();
  s.error_buffer[0] = '\0';
  const CURLcode code = curl_easy_perform(s.handle.get());
  if (code != CURLE_OK) {
    if (!s.callback_error.empty()) return failure(s.callback_error);
    if (s.error_buffer[0] != '\0') return failure(s.error_buffer.data());
    return failure(curl_easy_strerror(code));
  }
  Response response;
  curl_easy_getinfo(s.handle.get(), CURLINFO_RESPONSE_CODE, &response.Status);
  response.Body = std::move(s.body);
  return response;
}

AuthHttpClient getHttpClient(const Configuration& config) {
  return AuthHttpClient(config.HttpProxy);
}

// ---- URL, request and answer -----------------------------------------------------------------

std::string signedUrl(std::string_view host, std::string_view salt, std::string_view path,
                      std::chrono::system_clock::time_point now) {
  const auto expiry =
      std::chrono::floor<std::chrono::seconds>(now + kSignatureLifetime).time_since_epoch();
  const std::string expiry_text = std::to_string(expiry.count());
  const std::string digest = md5Hex(util::Sprintf("%s&%s&%s", salt, expiry_text, path));
  const std::string token = util::Sprintf("%s%s", digest.substr(12, 8), expiry_text);
  return util::Sprintf("https://%s%s?_upt=%s", host, path, token);
}

std::string getOptUrl(std::string_view path, std::chrono::system_clock::time_point now) {
  return signedUrl(settings::kAuthHost, settings::kSignSalt, path, now);
}

std::string getOptUrl(std::string_view path) {
  return getOptUrl(path, std::chrono::system_clock::now());
}

std::string encodeAuthRequest(const AuthRequest& request) {
  util::JsonWriter json;
  json.BeginObject()
      .Key("Authtoken").String(request.Authtoken)
      .Key("Clienttoken").String(request.Clienttoken)
      .Key("Token").String(request.Token)
      .EndObject();
  return json.take();
}

std::expected<AuthRespon, util::Error> decodeAuthRespon(std::string_view body) {
  AuthRespon respon;
  if (auto error = util::DecodeJson(body, respon)) return std::unexpected(std::move(*error));
  return respon;
}

// ---- the login -------------------------------------------------------------------------------

std::expected<AuthRespon, util::Error> netAuth(const Configuration& config) {
  // The recovery point of the attempt: every failure, the platform's own included, is logged
  // (never with the tokens, which no failure text carries) and handed back wrapped.
  const auto fail = [](const util::Error& failure) {
    log::Error("认证服务器错误:%v", failure);
    return std::unexpected(util::Errorf("internal error: %v", failure));
  };
  try {
    const std::string body = encodeAuthRequest(
        {config.AuthToken, config.ClientToken, std::string(settings::kAppToken)});
    AuthHttpClient client = getHttpClient(config);
    const std::string url = getOptUrl(kAuthPath);
    auto response = client.Post(
        url, {"User-Agent: Kelvo Client", "Content-Type: application/json; charset=utf-8"}, body);
    if (!response) return fail(response.error());
    auto respon = decodeAuthRespon(response->Body);
    if (!respon) return fail(respon.error());
    return std::move(*respon);
  } catch (const std::exception& e) {
    return fail(util::Error(e.what()));
  }
}

void AuthRun(Configuration& config) {
  static_cast<void>(initCurl());  // a failure shows in every attempt
  AuthRun(config, {.attempt = netAuth,
                   .sleep = [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); }});
}

void AuthRun(Configuration& config, const AuthRunner& runner) {
  std::chrono::seconds wait = kFirstWait;
  auto answer = runner.attempt(config);
  while (!answer) {
    std::fputs(util::Sprintf("连接认证服务器错误 %d 秒后重试...\n", wait.count()).c_str(), stdout);
    std::fflush(stdout);
    runner.sleep(wait);
    wait = std::min(2 * wait, kLongestWait);
    answer = runner.attempt(config);
  }

  AuthRespon& respon = *answer;
  if (!respon.Success) {
    Exit(util::Sprintf("认证错误 请登录 %s 查看相关信息 : errorCode :%v Msg:%v \n",
                       settings::kWebSite, respon.ErrorCode, respon.Msg));
  }
  AuthData& data = respon.Data;
  config.ServerAddr = std::move(data.ServerAddr);
  config.InspectAddr = std::move(data.InspectAddr);
  config.UserId = data.UserId;
  config.UserLevel = data.UserLevel;
  config.UserExpire = data.UserExpire;
  config.Tunnels.reset();
  if (data.Tunnels) {
    auto& tunnels = config.Tunnels.emplace();
    for (auto& [name, tunnel] : *data.Tunnels) tunnels.emplace(name, std::move(tunnel));
  }
  config.ServerType = std::move(data.ServerType);
  SetServerVersion(std::move(data.Version));
}

std::string ServerVersion() {
  std::lock_guard lock(serverVersionMutex());
  return serverVersionText();
}

void SetServerVersion(std::string version) {
  std::lock_guard lock(serverVersionMutex());
  serverVersionText() = std::move(version);
}

}  // namespace kelvo::client
