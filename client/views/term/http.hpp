// The list of the latest HTTP requests of one HTTP wrapper, drawn under the status screen:
// method and path, and the status line once the answer is in, coloured by its class.
//
// The list follows the wrapper's transaction broadcast, which publishes every transaction twice
// (with its request, then with its response). Transactions are shared and live: by the time the
// list sees the first publication the response may already be there, so the list tells the two
// apart by whether it has seen the transaction before. Shutdown leaves the broadcast, so the list
// never holds it up once the client is stopping.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "client/mvc/controller.hpp"
#include "client/mvc/view.hpp"
#include "client/views/term/area.hpp"
#include "log/logger.hpp"
#include "proto/http.hpp"
#include "proto/http_txn.hpp"
#include "util/ring.hpp"

namespace kelvo::views::term {

class TermView;

// `path` cut to what fits 25 columns: at most 25 characters (a byte that is not valid UTF-8
// counting as one and becoming U+FFFD), and if those are longer than 25 bytes, the whole
// characters from the front that fit into 25 bytes, up to the first invalid byte.
std::string truncatePath(std::string_view path);

// The list drawn from scratch into `a`, newest first: the title, then one row per transaction.
void renderRequests(area& a, Cells& cells,
                    std::span<const std::shared_ptr<proto::HttpTxn>> transactions);

class HttpView final : public mvc::View,
                       public log::PrefixLogger,
                       public std::enable_shared_from_this<HttpView> {
  struct Private {
    explicit Private() = default;
  };

 public:
  using Txn = std::shared_ptr<proto::HttpTxn>;

  // Use newTermHttpView.
  HttpView(Private, mvc::Controller& ctl, std::shared_ptr<TermView> termView,
           std::shared_ptr<proto::Http> httpProto, int column, int row);

  // Makes the list at (column, row + 1) of `termView`'s terminal and starts Run.
  friend std::shared_ptr<HttpView> newTermHttpView(mvc::Controller& ctl,
                                                   std::shared_ptr<TermView> termView,
                                                   std::shared_ptr<proto::Http> httpProto,
                                                   int column, int row);

  // Follows the transactions until Shutdown.
  boost::asio::awaitable<void> Run();
  // Draws the list and asks the status screen to present it.
  boost::asio::awaitable<void> Render();
  // Leaves the transaction broadcast; a further call does nothing.
  boost::asio::awaitable<void> Shutdown() override;

  // The 9 latest transactions, newest first.
  util::Ring<Txn> HttpRequests{10};

 private:
  // Whether `txn` is new to the list. Remembers it until its second publication, or until it is
  // gone (a transaction whose response never comes is published only once).
  bool firstSight(const Txn& txn);

  const std::shared_ptr<TermView> termView_;
  const std::shared_ptr<proto::Http> httpProto_;
  const std::shared_ptr<proto::Http::TxnBroadcast::Listener> txns_;
  area area_;  // under the terminal's lock
  // Seen once so far; compared by owner, so a new transaction at a freed one's address is new.
  std::set<std::weak_ptr<proto::HttpTxn>, std::owner_less<>> awaitingResponse_;
  std::size_t pruneAt_ = kPruneFloor;

  static constexpr std::size_t kPruneFloor = 64;
};

std::shared_ptr<HttpView> newTermHttpView(mvc::Controller& ctl,
                                          std::shared_ptr<TermView> termView,
                                          std::shared_ptr<proto::Http> httpProto, int column,
                                          int row);

}  // namespace kelvo::views::term
