// The client's version and the protocol version it speaks with the tunnel server.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::version {

inline constexpr std::string_view kClientVersion = "2.3.2";
inline constexpr std::string_view kProtoMajor = "2";
inline constexpr std::string_view kProtoMinor = "1";

// The protocol version sent in Auth: "2.1".
std::string MajorMinor();

}  // namespace kelvo::version
