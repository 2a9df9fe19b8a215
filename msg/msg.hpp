// The messages exchanged with the tunnel server. Each record's name is its type name on the wire;
// its fields go on the wire in the order listed, under their own names (UdpPacket has keys of its
// own and three fields that are never sent).
//
// A record lists its wire fields once, in `Fields(self, visit)`, which calls visit(key, field) in
// order; the JSON writer, the JSON binder and the text form all walk that list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "conn/addr.hpp"

namespace kelvo::msg {

struct Auth {
  static constexpr std::string_view kName = "Auth";
  std::string Version;
  std::string MmVersion;
  std::string User;
  std::string Password;
  std::string OS;
  std::string Arch;
  std::string ClientId;
  std::uint32_t UserId = 0;
  std::string AuthToken;
  std::string ClientToken;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("Version", self.Version);
    visit("MmVersion", self.MmVersion);
    visit("User", self.User);
    visit("Password", self.Password);
    visit("OS", self.OS);
    visit("Arch", self.Arch);
    visit("ClientId", self.ClientId);
    visit("UserId", self.UserId);
    visit("AuthToken", self.AuthToken);
    visit("ClientToken", self.ClientToken);
  }
  friend bool operator==(const Auth&, const Auth&) = default;
};

struct AuthResp {
  static constexpr std::string_view kName = "AuthResp";
  std::string Version;
  std::string MmVersion;
  std::string ClientId;
  std::string Error;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("Version", self.Version);
    visit("MmVersion", self.MmVersion);
    visit("ClientId", self.ClientId);
    visit("Error", self.Error);
  }
  friend bool operator==(const AuthResp&, const AuthResp&) = default;
};

struct ReqTunnel {
  static constexpr std::string_view kName = "ReqTunnel";
  std::string ReqId;
  std::string ReqServerDomain;
  std::string Protocol;
  std::string Hostname;
  std::string Subdomain;
  std::string HttpAuth;
  std::uint16_t RemotePort = 0;
  std::uint32_t TunnelId = 0;
  std::string LocalAddr;
  bool Https = false;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("ReqId", self.ReqId);
    visit("ReqServerDomain", self.ReqServerDomain);
    visit("Protocol", self.Protocol);
    visit("Hostname", self.Hostname);
    visit("Subdomain", self.Subdomain);
    visit("HttpAuth", self.HttpAuth);
    visit("RemotePort", self.RemotePort);
    visit("TunnelId", self.TunnelId);
    visit("LocalAddr", self.LocalAddr);
    visit("Https", self.Https);
  }
  friend bool operator==(const ReqTunnel&, const ReqTunnel&) = default;
};

struct NewTunnel {
  static constexpr std::string_view kName = "NewTunnel";
  std::string ReqId;
  std::string Url;
  std::string Protocol;
  std::string LocalAddr;
  std::string Error;
  bool IsTls = false;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("ReqId", self.ReqId);
    visit("Url", self.Url);
    visit("Protocol", self.Protocol);
    visit("LocalAddr", self.LocalAddr);
    visit("Error", self.Error);
    visit("IsTls", self.IsTls);
  }
  friend bool operator==(const NewTunnel&, const NewTunnel&) = default;
};

struct RegProxy {
  static constexpr std::string_view kName = "RegProxy";
  std::string ClientId;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("ClientId", self.ClientId);
  }
  friend bool operator==(const RegProxy&, const RegProxy&) = default;
};

struct ReqProxy {
  static constexpr std::string_view kName = "ReqProxy";

  template <class Self, class Visit>
  static void Fields(Self&, Visit&&) {}
  friend bool operator==(const ReqProxy&, const ReqProxy&) = default;
};

struct StartProxy {
  static constexpr std::string_view kName = "StartProxy";
  std::string Url;
  std::string ClientAddr;
  std::string ConnectionProtocol;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("Url", self.Url);
    visit("ClientAddr", self.ClientAddr);
    visit("ConnectionProtocol", self.ConnectionProtocol);
  }
  friend bool operator==(const StartProxy&, const StartProxy&) = default;
};

struct Ping {
  static constexpr std::string_view kName = "Ping";

  template <class Self, class Visit>
  static void Fields(Self&, Visit&&) {}
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  static constexpr std::string_view kName = "Pong";

  template <class Self, class Visit>
  static void Fields(Self&, Visit&&) {}
  friend bool operator==(const Pong&, const Pong&) = default;
};

// One datagram of a UDP tunnel (operations in msg/udp.hpp).
struct UdpPacket {
  static constexpr std::string_view kName = "UdpPacket";
  // Not sent: filled from the sent fields by UnPackUDP.
  std::string Content;  // the datagram's bytes
  conn::Addr Src;
  conn::Addr Dst;
  // Sent, as "content", "src", "dst".
  std::string EncodeContent;  // Content in standard base64
  std::string SrcStr;         // "203.0.113.5:40000", "[2001:db8::1]:53"
  std::string DstStr;

  template <class Self, class Visit>
  static void Fields(Self& self, Visit&& visit) {
    visit("content", self.EncodeContent);
    visit("src", self.SrcStr);
    visit("dst", self.DstStr);
  }
  friend bool operator==(const UdpPacket&, const UdpPacket&) = default;
};

struct TunnelAlready {
  static constexpr std::string_view kName = "TunnelAlready";

  template <class Self, class Visit>
  static void Fields(Self&, Visit&&) {}
  friend bool operator==(const TunnelAlready&, const TunnelAlready&) = default;
};

// Any message. The order of the alternatives is the type registry's order.
using Message = std::variant<Auth, AuthResp, ReqTunnel, NewTunnel, RegProxy, ReqProxy, StartProxy,
                             Ping, Pong, UdpPacket, TunnelAlready>;

namespace detail {

template <class T, class Variant>
struct IsAlternative;
template <class T, class... Alternatives>
struct IsAlternative<T, std::variant<Alternatives...>>
    : std::disjunction<std::is_same<T, Alternatives>...> {};

template <std::size_t... I>
constexpr auto typeNames(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      std::variant_alternative_t<I, Message>::kName...};
}

}  // namespace detail

// One of the eleven message records.
template <class T>
concept Record = detail::IsAlternative<T, Message>::value;

// The type registry: the names of the records, in registry order.
inline constexpr auto kMessageTypes =
    detail::typeNames(std::make_index_sequence<std::variant_size_v<Message>>{});

// The name of the record a message holds, e.g. "Ping".
std::string_view TypeName(const Message& message);

// The message as the platform's %v prints a pointer to its record: "&{" and the wire fields'
// values separated by blanks "}", e.g. "&{ http://a.example tcp 127.0.0.1:80  false}".
std::string String(const Message& message);

}  // namespace kelvo::msg
