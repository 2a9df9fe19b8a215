#include "client/assets/bindata_read.hpp"

#include <limits>

#include "util/format.hpp"
#include "util/gunzip.hpp"

namespace kelvo::assets {

std::expected<std::string, util::Error> bindataRead(std::span<const unsigned char> data,
                                                    std::string_view name) {
  // Stored files are ours and small: no bound beyond the memory they take.
  auto content = util::Gunzip(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
      std::numeric_limits<std::size_t>::max());
  if (!content) return std::unexpected(util::Errorf("Read %q: %v", name, content.error()));
  return std::move(*content);
}

}  // namespace kelvo::assets
