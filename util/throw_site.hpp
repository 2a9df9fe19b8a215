// Where an exception was thrown. A failure that ends a task reaches its crash report only in the
// task's completion handler, whose stack says nothing about the failure; so every throw of our
// code records its stack (return addresses only, a few microseconds; the names are looked up
// only for a report) in a small table that the report asks.
//
// The record is made by a wrapper of __cxa_throw that the link puts around every throw of the
// programs' own objects and static libraries (-Wl,--wrap=__cxa_throw, see util/CMakeLists.txt).
// Throws inside the shared C++ runtime (std::vector::at and the like) are not seen: their report
// keeps the stack of the place that caught them. No throw is on a path that carries traffic:
// expected failures are values there.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace kelvo::util {

// The stack where `failure` was thrown, as text, while it is among the latest throws of the
// process; none when it is not (or is no class object).
std::optional<std::string> ThrowSite(const std::exception_ptr& failure);

}  // namespace kelvo::util
