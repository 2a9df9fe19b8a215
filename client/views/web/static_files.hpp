// The inspector's front-end files, served from the asset store and nowhere else.
#pragma once

#include <string>
#include <string_view>

#include "client/views/web/router.hpp"
#include "log/logger.hpp"

namespace kelvo::views::web {

// "/static/js/app.js" -> "assets/client/static/js/app.js", for a clean path.
std::string StaticAssetName(std::string_view cleanPath);

// By extension: style sheets, scripts, PNG images and HTML pages; anything else as bytes.
std::string ContentTypeFor(std::string_view name);

// 200 with the stored file, or 404 with "Error serving static file: %s" logged as a warning.
WebResponse ServeStatic(const WebRequest& request, const log::Logger& logger);

}  // namespace kelvo::views::web
