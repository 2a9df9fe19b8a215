// The TLS client settings shared by every connection to the tunnel server: which certificates
// they trust. The server name is the caller's to set (serverName in client/release).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conn/tls_config.hpp"
#include "util/error.hpp"

namespace kelvo::client {

// Settings that trust the first certificate of each named embedded PEM file and verify the
// server's chain against them. A trusted certificate is an anchor even when it is not
// self-signed (the embedded one is an intermediate CA). Errors: the store's read error unchanged,
// "Bad PEM data" for a file without a PEM block, or the certificate parser's complaint.
std::expected<std::shared_ptr<conn::TlsConfig>, util::Error> LoadTLSConfig(
    const std::vector<std::string>& names);

// Settings that trust the host's own root certificates instead (TrustHostRootCerts).
std::expected<std::shared_ptr<conn::TlsConfig>, util::Error> LoadHostRootsTLSConfig();

// Internal to LoadTLSConfig; declared here for its tests.

// Gives the content of the file `name`.
using ReadFile = std::function<std::expected<std::string, util::Error>(const std::string& name)>;

// LoadTLSConfig reading the files through `read` instead of the asset store.
std::expected<std::shared_ptr<conn::TlsConfig>, util::Error> loadTLSConfig(
    const std::vector<std::string>& names, const ReadFile& read);

}  // namespace kelvo::client
