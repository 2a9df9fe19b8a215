// The client's entry: start-up in its fixed order.
#pragma once

namespace kelvo::client {

[[noreturn]] void Main(int argc, char** argv);

}  // namespace kelvo::client
