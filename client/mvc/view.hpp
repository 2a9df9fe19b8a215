// What the controller asks of a view.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace kelvo::mvc {

class View {
 public:
  virtual ~View() = default;

  // Stops the view. A second call (a second quit during shutdown) returns at once.
  virtual boost::asio::awaitable<void> Shutdown() = 0;
};

}  // namespace kelvo::mvc
