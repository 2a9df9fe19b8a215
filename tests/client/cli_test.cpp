/*
 * Feeds argument lists to parseCommandLine and checks the action, the complaint and the Options it
 * fills in, then the layout of UsageText. Parsing writes into an Options passed by reference, so
 * each case starts from a fresh one, with fields preset only where a test needs values that were
 * there before. The table settles which action a list selects, and the tests after it take up
 * single rules for option values.
 */
#include "client/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kelvo::client::CommandLine;
using kelvo::client::Options;
using kelvo::client::parseCommandLine;
using Action = CommandLine::Action;

namespace {

// The complaint is compared even when empty, so "" asserts that there is none, as for -h or for
// two positionals.
struct Case {
  const char* name;
  std::vector<std::string> args;
  Action action;
  std::string complaint;
};

CommandLine parse(const std::vector<std::string>& args, Options& opts) {
  return parseCommandLine(args, opts);
}

TEST(ParseCommandLine, ActionsAndComplaints) {
  // Options end at the first positional: in {"a", "-bogus"} both words count as positionals and
  // the parse fails, while after "--" only "-bogus" is left and runs.
  const std::vector<Case> cases = {
      {"nothing", {}, Action::Run, ""},
      {"help command", {"help"}, Action::PrintHelp, ""},
      {"version command", {"version"}, Action::PrintVersion, ""},
      {"version after options", {"-log", "stdout", "version"}, Action::PrintVersion, ""},
      {"one positional", {"80"}, Action::Run, ""},
      {"two positionals", {"a", "b"}, Action::Failed, ""},
      {"-h", {"-h"}, Action::OptionError, ""},
      {"--help", {"--help"}, Action::OptionError, ""},
      {"unknown", {"-port=80"}, Action::OptionError, "flag provided but not defined: -port"},
      {"missing value", {"-authtoken"}, Action::OptionError, "flag needs an argument: -authtoken"},
      {"three dashes", {"---x"}, Action::OptionError, "bad flag syntax: ---x"},
      {"dash equals", {"-=x"}, Action::OptionError, "bad flag syntax: -=x"},
      {"options stop at positional", {"a", "-bogus"}, Action::Failed, ""},
      {"double dash ends options", {"--", "-bogus"}, Action::Run, ""},
      {"lone dash is positional", {"-", "version"}, Action::Failed, ""},
  };
  for (const auto& c : cases) {
    Options opts;
    const CommandLine got = parse(c.args, opts);
    EXPECT_EQ(got.action, c.action) << c.name;
    EXPECT_EQ(got.complaint, c.complaint) << c.name;
  }
}

TEST(ParseCommandLine, TooManyArgumentsMessage) {
  Options opts;
  const CommandLine got = parse({"a", "b"}, opts);
  EXPECT_EQ(got.error.Message(), "参数错误, got 2: [a b]");
}

TEST(ParseCommandLine, ValueForms) {
  const std::vector<std::vector<std::string>> forms = {
      {"-authtoken=def"}, {"-authtoken", "def"}, {"--authtoken=def"}, {"--authtoken", "def"}};
  for (const auto& args : forms) {
    Options opts;
    ASSERT_EQ(parse(args, opts).action, Action::Run) << args[0];
    EXPECT_EQ(opts.authtoken, "def") << args[0];
    EXPECT_EQ(opts.command, "default");
  }
}

TEST(ParseCommandLine, NonEmptyValuesOverrideTheFile) {
  Options opts;
  opts.authtoken = "abc";  // from config.ini
  opts.logto = "stdout";
  // The empty -authtoken= counts as a complete option, so parsing goes on and the later options
  // still take effect.
  ASSERT_EQ(parse({"-authtoken=", "-log-level=INFO", "-clienttoken", "c1", "-log", "x.log", "80"}, opts).action,
            Action::Run);
  EXPECT_EQ(opts.authtoken, "abc") << "an empty value keeps what the file said";
  EXPECT_EQ(opts.loglevel, "INFO");
  EXPECT_EQ(opts.clienttoken, "c1");
  EXPECT_EQ(opts.logto, "x.log");
  EXPECT_EQ(opts.args, (std::vector<std::string>{"80"}));
}

TEST(ParseCommandLine, ValueMayStartWithADash) {
  Options opts;
  // The word after -authtoken is taken as its value whatever it looks like, so "-x" isn't reported
  // as an undefined option.
  ASSERT_EQ(parse({"-authtoken", "-x"}, opts).action, Action::Run);
  EXPECT_EQ(opts.authtoken, "-x");
}

TEST(UsageText, OptionListLayout) {
  const std::string usage = kelvo::client::UsageText("/opt/x/kelvo");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(usage.rfind("Usage: /opt/x/kelvo [OPTIONS]\n", 0), 0u);
  const std::string list =
      "Options:\n"
      "  -authtoken string\n    \t";
  EXPECT_NE(usage.find(list), std::string::npos);
  const auto at = [&](const char* s) { return usage.find(s); };
  // A missing text gives npos, the largest value, so only the last option in this chain could be
  // absent unnoticed; the search for -log-level below covers it.
  EXPECT_LT(at("  -authtoken string"), at("  -clienttoken string"));
  EXPECT_LT(at("  -clienttoken string"), at("  -log string"));
  EXPECT_LT(at("  -log string"), at("  -log-level string"));
  EXPECT_NE(at("  -log-level string\n    \tThe level of messages to log. One of: DEBUG, INFO, "
               "WARNING, ERROR\n\n基本用法:\n"),
            std::string::npos);
}

}  // namespace
