/*
 * Joins the header's protocol constants with a dot.
 */
#include "version/version.hpp"

namespace kelvo::version {

std::string MajorMinor() {
  // A string_view converts to string only explicitly.
  std::string out(kProtoMajor);
  out += '.';
  out += kProtoMinor;
  return out;
}

}  // namespace kelvo::version
