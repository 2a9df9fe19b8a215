/*
 * Pins the texts that connection errors and addresses turn into, each from a table of values and
 * expected strings.
 */
#include "conn/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>

#include "conn/addr.hpp"

namespace {

using kelvo::conn::Addr;
using kelvo::conn::Errc;

TEST(ConnErrors, TextsUsersKnow) {
  const struct {
    Errc code;
    const char* text;
  } cases[] = {
      {Errc::eof, "EOF"},
      {Errc::unexpected_eof, "unexpected EOF"},
      {Errc::short_write, "short write"},
      {Errc::timeout, "i/o timeout"},
      {Errc::closed, "use of closed network connection"},
  };
  for (const auto& c : cases) {
    // Relies on the implicit conversion from Errc to error_code; the last check in the loop
    // compares back the other way.
    const boost::system::error_code ec = c.code;
    EXPECT_EQ(ec.message(), c.text);
    EXPECT_STREQ(ec.category().name(), "conn");
    EXPECT_EQ(ec, c.code) << c.text;
  }
}

TEST(ConnAddr, String) {
  using boost::asio::ip::make_address;
  // IPv6 needs brackets to keep its colons apart from the port. An IPv4-mapped address prints as
  // plain IPv4, and a missing one leaves the host empty.
  const struct {
    Addr addr;
    const char* text;
  } cases[] = {
      {{"tcp", make_address("203.0.113.5"), 40000}, "203.0.113.5:40000"},
      {{"tcp", make_address("::1"), 4443}, "[::1]:4443"},
      {{"udp", make_address("::ffff:192.0.2.1"), 53}, "192.0.2.1:53"},
      {{"tcp", std::nullopt, 0}, ":0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.addr.String(), c.text);
}

}  // namespace
