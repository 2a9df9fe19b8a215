#include "client/views/web/xml_check.hpp"

#include <expat.h>

#include <memory>

#include "util/format.hpp"

namespace kelvo::views::web {
namespace {

struct ParserDeleter {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

struct Progress {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool rootSeen = false;
  bool rootDone = false;
};

void XMLCALL onStart(void* data, const XML_Char*, const XML_Char**) {
  auto* p = static_cast<Progress*>(data);
  p->rootSeen = true;
  ++p->depth;
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  auto* p = static_cast<Progress*>(data);
  if (--p->depth == 0) {
    // The document's element is complete: what follows it is not part of what is decoded.
    p->rootDone = true;
    XML_StopParser(p->parser, XML_FALSE);
  }
}

}  // namespace

std::optional<XmlFailure> CheckXml(std::string_view body) {
  ParserPtr parser(XML_ParserCreate(nullptr));
  if (!parser) return XmlFailure{"XML parser unavailable", 0};
  Progress progress{parser.get()};
  XML_SetUserData(parser.get(), &progress);
  XML_SetElementHandler(parser.get(), onStart, onEnd);

  // Fed in slices: expat takes an int length.
  constexpr std::size_t kSlice = 1 << 20;
  XML_Status status = XML_STATUS_OK;
  std::size_t fed = 0;
  do {
    const std::size_t n = std::min(kSlice, body.size() - fed);
    const bool last = fed + n == body.size();
    status = XML_Parse(parser.get(), body.data() + fed, static_cast<int>(n), last);
    fed += n;
  } while (status == XML_STATUS_OK && fed < body.size());
  if (progress.rootDone) return std::nullopt;
  if (status != XML_STATUS_ERROR) return std::nullopt;

  const XML_Error code = XML_GetErrorCode(parser.get());
  const int line = static_cast<int>(XML_GetCurrentLineNumber(parser.get()));
  if (code == XML_ERROR_NO_ELEMENTS) {
    // Nothing but blanks, comments and declarations: there is no document to decode. An
    // element that is still open has simply been cut off.
    if (!progress.rootSeen) return XmlFailure{"EOF", 0};
    return XmlFailure{util::Sprintf("XML syntax error on line %d: unexpected EOF", line), line};
  }
  return XmlFailure{
      util::Sprintf("XML syntax error on line %d: %s", line, XML_ErrorString(code)), line};
}

std::size_t LineOffset(std::string_view body, int line) {
  std::size_t start = 0;
  for (int i = 1; i < line; ++i) {
    const auto feed = body.find('\n', start);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return start;
}

}  // namespace kelvo::views::web
