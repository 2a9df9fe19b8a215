// The stream a TLS layer reads from: it hands out the bytes the connection had already buffered
// when the layer was put on top (a proxy's answer can arrive in one segment with the tunnel
// server's first TLS record), then reads from the stream beneath. Writes pass straight through.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace kelvo::conn {

template <class Next>
class PrefixedStream {
 public:
  using executor_type = typename Next::executor_type;
  using lowest_layer_type = typename Next::lowest_layer_type;

  explicit PrefixedStream(Next& next) : next_(next) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.lowest_layer(); }

  void SetPrefix(std::string bytes) {
    prefix_ = std::move(bytes);
    offset_ = 0;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          if (offset_ == prefix_.size()) {
            next_.async_read_some(into, std::move(handler));
            return;
          }
          const std::size_t n =
              boost::asio::buffer_copy(into, boost::asio::buffer(prefix_) + offset_);
          offset_ += n;
          if (offset_ == prefix_.size()) SetPrefix({});
          // Never complete inside the initiating call.
          boost::asio::post(
              next_.get_executor(),
              boost::asio::append(std::move(handler), boost::system::error_code(), n));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next& next_;
  std::string prefix_;
  std::size_t offset_ = 0;
};

}  // namespace kelvo::conn
