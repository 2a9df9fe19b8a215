#include "conn/error_text.hpp"

#include <boost/asio/error.hpp>

namespace kelvo::conn {

std::string SystemErrorText(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::host_not_found) return "no such host";
  std::string text = ec.message();
  // The C library capitalises its messages; the texts users know start in lower case.
  if (ec.category() == boost::system::system_category() && !text.empty() && text[0] >= 'A' &&
      text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace kelvo::conn
