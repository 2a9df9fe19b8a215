// System errors in the words of the Go platform's messages ("connection refused", lower case),
// for the error texts the connection layer builds.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace kelvo::conn {

std::string SystemErrorText(const boost::system::error_code& ec);

}  // namespace kelvo::conn
