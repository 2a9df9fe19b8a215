// Closes a connection on every way out of the scope that opened it (a coroutine's co_return,
// an exception, its frame destroyed while suspended).
#pragma once

#include <utility>

#include "conn/conn.hpp"

namespace kelvo::conn {

class CloseOnExit {
 public:
  // `connection` may be null: there is nothing to close then.
  explicit CloseOnExit(ConnPtr connection) : connection_(std::move(connection)) {}
  ~CloseOnExit() {
    if (connection_) connection_->Close();
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  ConnPtr connection_;
};

}  // namespace kelvo::conn
