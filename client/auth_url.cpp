#include "client/auth_url.hpp"

#include "kelvo/build_settings.hpp"
#include "util/format.hpp"
#include "util/md5.hpp"

namespace kelvo::client {

namespace {

constexpr auto kSignatureLifetime = std::chrono::minutes(5);

}  // namespace

std::string signedUrl(std::string_view host, std::string_view salt, std::string_view path,
                      std::chrono::system_clock::time_point now) {
  const auto expiry =
      std::chrono::floor<std::chrono::seconds>(now + kSignatureLifetime).time_since_epoch();
  const std::string expiryText = std::to_string(expiry.count());
  const std::string digest = util::Md5Hex(util::Sprintf("%s&%s&%s", salt, expiryText, path));
  const std::string token = util::Sprintf("%s%s", digest.substr(12, 8), expiryText);
  return util::Sprintf("https://%s%s?_upt=%s", host, path, token);
}

std::string getOptUrl(std::string_view path, std::chrono::system_clock::time_point now) {
  return signedUrl(settings::kAuthHost, settings::kSignSalt, path, now);
}

std::string getOptUrl(std::string_view path) {
  return getOptUrl(path, std::chrono::system_clock::now());
}

}  // namespace kelvo::client
