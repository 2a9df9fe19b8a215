#include "client/proxy_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvo::client::ProxyGate;
using Admission = ProxyGate::Admission;

// Steps: 'A' a ReqProxy, 'R' a waiting connection used or failed, 'D' the control connection
// ended. Each step's outcome: "dial", "hold", "hold+log" for A; "next" or "-" for R; the number
// dropped for D.
std::vector<std::string> run(ProxyGate& gate, std::string_view steps) {
  std::vector<std::string> out;
  for (const char step : steps) {
    switch (step) {
      case 'A':
        switch (gate.Admit()) {
          case Admission::kDial: out.emplace_back("dial"); break;
          case Admission::kHold: out.emplace_back("hold"); break;
          case Admission::kHoldAtLimit: out.emplace_back("hold+log"); break;
        }
        break;
      case 'R':
        out.emplace_back(gate.Release() ? "next" : "-");
        break;
      case 'D':
        out.push_back(std::to_string(gate.DropHeld()));
        break;
    }
  }
  return out;
}

TEST(ProxyGate, HoldsRequestsPastTheLimitAndDialsThemAsRoomComes) {
  struct Case {
    const char* name;
    std::size_t limit;
    const char* steps;
    std::vector<std::string> outcomes;
    std::size_t waiting;
    std::size_t held;
  };
  const Case cases[] = {
      {"under the limit", 3, "AAR", {"dial", "dial", "-"}, 1, 0},
      {"the limit is logged once per episode", 2, "AAAAA",
       {"dial", "dial", "hold+log", "hold", "hold"}, 2, 3},
      {"each release dials one held", 2, "AAAARRRR",
       {"dial", "dial", "hold+log", "hold", "next", "next", "-", "-"}, 0, 0},
      {"a new episode is logged again", 1, "AARRAA",
       {"dial", "hold+log", "next", "-", "dial", "hold+log"}, 1, 1},
      {"still at the limit: no new line", 1, "AARAA",
       {"dial", "hold+log", "next", "hold", "hold"}, 1, 2},
      // The waiting ones still fill the limit: the episode goes on, unlogged.
      {"an ended control connection drops what is held", 2, "AAAAADAR",
       {"dial", "dial", "hold+log", "hold", "hold", "3", "hold", "next"}, 2, 0},
      {"a limit of 0 means 1", 0, "AA", {"dial", "hold+log"}, 1, 1},
  };
  for (const auto& c : cases) {
    ProxyGate gate(c.limit);
    EXPECT_EQ(run(gate, c.steps), c.outcomes) << c.name;
    EXPECT_EQ(gate.Waiting(), c.waiting) << c.name;
    EXPECT_EQ(gate.Held(), c.held) << c.name;
  }
}

}  // namespace
