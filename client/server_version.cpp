#include "client/server_version.hpp"

#include <mutex>
#include <utility>

namespace kelvo::client {

namespace {

std::mutex& serverVersionMutex() {
  static std::mutex mu;
  return mu;
}

std::string& serverVersionText() {
  static std::string text;
  return text;
}

}  // namespace

std::string ServerVersion() {
  std::lock_guard lock(serverVersionMutex());
  return serverVersionText();
}

void SetServerVersion(std::string version) {
  std::lock_guard lock(serverVersionMutex());
  serverVersionText() = std::move(version);
}

}  // namespace kelvo::client
