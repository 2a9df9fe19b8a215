// The terminal views: the full-screen status screen and, under it, the list of recent HTTP
// requests of one HTTP wrapper.
#pragma once

#include <memory>

#include "client/mvc/controller.hpp"
#include "client/mvc/view.hpp"
#include "proto/http.hpp"

namespace kelvo::views::term {

// Takes over the terminal at once. None when the screen cannot be set up.
std::shared_ptr<mvc::View> NewTermView(mvc::Controller& ctl);

// The request list drawn into `termView`'s screen (a view made by NewTermView).
std::shared_ptr<mvc::View> NewHttpView(mvc::Controller& ctl, mvc::View& termView,
                                       std::shared_ptr<proto::Http> http);

}  // namespace kelvo::views::term
