// The read-only store of files that travel inside the program: the inspector's page, scripts,
// style sheets and image, and the trusted CA bundle. Files are kept gzip-compressed and
// decompressed afresh on every read; nothing is cached, so any thread may read at any time.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "client/assets/file_info.hpp"
#include "client/assets/stored_file.hpp"
#include "util/error.hpp"

namespace kelvo::assets {

// What a file's loader gives: the content, owned by the caller, and the file's information.
struct asset {
  std::string bytes;
  bindataFileInfo info;
};

// The content of the file with the full name `name`, e.g. "assets/client/page.html". Backslashes
// count as forward slashes; nothing else is changed (no leading slash removed, no case folded).
// Errors: "Asset %s not found", "Asset %s can't read by error: %v", with `name` as given.
std::expected<std::string, util::Error> Asset(std::string_view name);

// Internal to Asset; declared here for its tests.

// Asset over another table than the embedded one.
std::expected<std::string, util::Error> assetFrom(std::span<const StoredFile> table,
                                                  std::string_view name);

// The loader of one stored file: its content and its information.
std::expected<asset, util::Error> loadAsset(const StoredFile& file);

}  // namespace kelvo::assets
