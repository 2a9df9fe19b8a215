#include "client/views/term/term.hpp"

namespace kelvo::views::term {

// The screen is not built yet: the client runs without it.
std::shared_ptr<mvc::View> NewTermView(mvc::Controller&) { return nullptr; }

std::shared_ptr<mvc::View> NewHttpView(mvc::Controller&, mvc::View&, std::shared_ptr<proto::Http>) {
  return nullptr;
}

}  // namespace kelvo::views::term
