#include "client/views/web/web.hpp"

namespace kelvo::views::web {

// The inspector is not built yet: the client runs without it.
std::shared_ptr<mvc::View> NewWebView(mvc::Controller&, std::string) { return nullptr; }

std::shared_ptr<mvc::View> NewWebHttpView(mvc::Controller&, mvc::View&,
                                          std::shared_ptr<proto::Http>) {
  return nullptr;
}

}  // namespace kelvo::views::web
