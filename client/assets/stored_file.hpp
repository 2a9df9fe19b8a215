// The table of embedded files, generated at build time by embed_assets.py from the files under
// assets/ and the front-end packages. It is constant data: nothing initialises it at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo::assets {

struct StoredFile {
  std::string_view name;  // full name: forward slashes, no leading slash
  std::span<const unsigned char> gzip;  // one gzip member of the content
  std::int64_t size;  // decompressed length in bytes
  std::int64_t modTime;  // seconds since the Unix epoch
};

// Every embedded file, each name once.
std::span<const StoredFile> StoredFiles();

}  // namespace kelvo::assets
