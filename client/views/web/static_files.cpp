/*
 * Turns a clean request path into an asset name, looks that name up in the asset store and answers
 * with the bytes and a content type chosen by extension. The folder check runs on the finished
 * name, so it judges the very string the store is asked for.
 */
#include "client/views/web/static_files.hpp"

#include "client/assets/assets.hpp"
#include "util/format.hpp"

namespace kelvo::views::web {
namespace {

constexpr std::string_view kStaticRoot = "assets/client/static/";

}  // namespace

std::string StaticAssetName(std::string_view cleanPath) {
  std::string name = "assets/client" + std::string(cleanPath);
  // "/static/" becomes "assets/client/static", which lacks the final slash of kStaticRoot and
  // therefore gets a 404 instead of a folder lookup.
  if (name.ends_with('/')) name.pop_back();
  return name;
}

std::string ContentTypeFor(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

WebResponse ServeStatic(const WebRequest& request, const log::Logger& logger) {
  const std::string name = StaticAssetName(request.path);
  std::expected<std::string, util::Error> content;
  // The store reads a backslash as a slash; a request gets no such second way to name a file,
  // and nothing outside the static folder.
  if (name.find_first_of(std::string_view("\\\0", 2)) != std::string::npos ||
      !name.starts_with(kStaticRoot)) {
    content = std::unexpected(util::Errorf("Asset %s not found", name));
  } else {
    content = assets::Asset(name);
  }
  if (!content) {
    logger.Warn("Error serving static file: %s", content.error().Message());
    return WebResponse::Text(404, "404 page not found\n");
  }
  WebResponse r;
  // nosniff makes browsers keep to the declared type, so a file with an unlisted extension stays
  // plain bytes to them.
  r.headers = {{"Content-Type", ContentTypeFor(name)}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(*content);
  return r;
}

}  // namespace kelvo::views::web
