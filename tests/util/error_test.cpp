#include "util/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

using kelvo::util::Error;

namespace {

// Two errors are the same only in text and code: a caller comparing codes must not take a
// refusal for an end of stream whose text happens to read alike.
TEST(ErrorTest, EqualInMessageAndCode) {
  const auto refused = make_error_code(boost::asio::error::connection_refused);
  const auto reset = make_error_code(boost::asio::error::connection_reset);
  const Error fromCode(refused);
  EXPECT_EQ(fromCode.Message(), refused.message());
  EXPECT_EQ(fromCode.Code(), refused);
  EXPECT_EQ(fromCode, Error(refused, refused.message()));
  EXPECT_NE(fromCode, Error(reset, refused.message()));
  EXPECT_NE(fromCode, Error(refused.message()));
  EXPECT_FALSE(Error("parse error").Code());
  EXPECT_EQ(Error("parse error"), Error("parse error"));
}

}  // namespace
