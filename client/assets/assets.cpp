/*
 * Finds a file by name in a table of gzip-compressed entries, decompresses it and returns its
 * bytes or a formatted error.
 */
#include "client/assets/assets.hpp"

#include <algorithm>
#include <chrono>

#include "client/assets/bindata_read.hpp"
#include "util/format.hpp"

namespace kelvo::assets {

std::expected<std::string, util::Error> Asset(std::string_view name) {
  return assetFrom(StoredFiles(), name);
}

std::expected<std::string, util::Error> assetFrom(std::span<const StoredFile> table,
                                                  std::string_view name) {
  std::string canonical(name);
  std::ranges::replace(canonical, '\\', '/');
  // A linear scan for an exact, case-sensitive match: "assets\client\page.html" was turned into
  // "assets/client/page.html" above, while the error texts keep the caller's spelling.
  const auto file =
      std::ranges::find(table, std::string_view(canonical), &StoredFile::name);
  if (file == table.end()) return std::unexpected(util::Errorf("Asset %s not found", name));

  auto loaded = loadAsset(*file);
  if (!loaded) {
    return std::unexpected(util::Errorf("Asset %s can't read by error: %v", name, loaded.error()));
  }
  return std::move(loaded->bytes);
}

std::expected<asset, util::Error> loadAsset(const StoredFile& file) {
  auto bytes = bindataRead(file.gzip, file.name);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Size and time are taken from the table entry; only the bytes come from decompression.
  const bindataFileInfo::Time modTime{std::chrono::seconds(file.modTime)};
  return asset{std::move(*bytes), bindataFileInfo(std::string(file.name), file.size, modTime)};
}

}  // namespace kelvo::assets
