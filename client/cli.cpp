/*
 * Turns the program's arguments into option values and one action. A single table of options
 * drives the lookup, the storing of values and the usage text. parseCommandLine only decides and
 * reports what it found; ParseArgs calls it, then does the printing and ends the process where the
 * action asks for it.
 */
#include "client/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "client/exit.hpp"
#include "kelvo/build_settings.hpp"
#include "util/format.hpp"
#include "version/version.hpp"

namespace kelvo::client {

namespace {

// `field` is a pointer to member, which lets one loop store any option in Options without naming
// it.
struct OptionDef {
  std::string_view name;
  std::string help;
  std::string Options::*field;
};

// In declaration order; the usage lists them sorted by name.
const std::array<OptionDef, 4>& optionDefs() {
  // Built once, on the first call, so pointers to its entries stay valid and their offsets can
  // serve as indices. The size must match the `values` array in parseCommandLine.
  static const std::array<OptionDef, 4> defs{{
      {"log", "Write log messages to this file. 'stdout' and 'none' have special meanings",
       &Options::logto},
      {"log-level", "The level of messages to log. One of: DEBUG, INFO, WARNING, ERROR",
       &Options::loglevel},
      {"authtoken", std::string(settings::kWebSite) + " 取得的authtoken", &Options::authtoken},
      {"clienttoken", "客户端token,一个客户端可包含多条隧道", &Options::clienttoken},
  }};
  return defs;
}

// Matches the whole name, case included; nullptr means there is no such option.
const OptionDef* findOption(std::string_view name) {
  for (const auto& option : optionDefs()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

CommandLine optionError(std::string complaint) {
  CommandLine out;
  out.action = CommandLine::Action::OptionError;
  out.complaint = std::move(complaint);
  return out;
}

void writeStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

std::string UsageText(std::string_view program) {
  std::string out = util::Sprintf("Usage: %s [OPTIONS]\n", program);
  out += "全面云端管理,请登录 ";
  out += settings::kWebSite;
  out += "查看详情\n";
  out += "Options:\n";

  // Pointers are sorted because the table itself is const. The order comes out as authtoken,
  // clienttoken, log, log-level.
  std::vector<const OptionDef*> sorted;
  for (const auto& option : optionDefs()) sorted.push_back(&option);
  std::ranges::sort(sorted, {}, &OptionDef::name);
  for (const OptionDef* option : sorted) {
    out += "  -";
    out += option->name;
    out += " string\n    \t";
    for (char c : option->help) {
      out += c;
      // Further lines of a help text get the same indent as its first.
      if (c == '\n') out += "    \t";
    }
    out += '\n';
  }

  out +=
      "\n"
      "基本用法:\n"
      "\tkelvo 直接运行进入试用模式\n"
      "\tkelvo -authtoken=xxxxxxxxxx  一个authtoken对应一个隧道\n"
      "\tkelvo -clienttoken=xxxxxxxxxx  一个clienttoken可对应多个隧道\n"
      "\n"
      "\n"
      "高级用法\n"
      "Commands:\n"
      "\tkelvo help                   打印帮助\n"
      "\tkelvo version                查看kelvo版本\n"
      "\n"
      "Examples:\n"
      "\tkelvo -log=stdout -authtoken=5d0c63b759c7a42a\n"
      "\tkelvo version\n"
      "\n";
  return out;
}

// Works in two phases: values are first collected, then applied. A syntax error, an unknown option
// or a missing value therefore returns with `opts` untouched.
CommandLine parseCommandLine(std::span<const std::string> args, Options& opts) {
  std::array<std::optional<std::string>, 4> values;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first positional argument ("-" is one)
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    // One or two dashes are equivalent. A third stays in the name, so "---log" is refused just as
    // "-=x" is.
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return optionError("bad flag syntax: " + arg);
    }
    std::optional<std::string> value;
    // Only the first '=' splits: "-log=a=b" gives the name "log" and the value "a=b". "-log="
    // gives a value that is present but empty, so the next argument is not consumed.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const OptionDef* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") return optionError("");
      return optionError("flag provided but not defined: -" + std::string(name));
    }
    ++i;
    if (!value) {
      if (i == args.size()) return optionError("flag needs an argument: -" + std::string(name));
      // The next argument is taken whatever it looks like: in "-log -authtoken" the log value is
      // "-authtoken".
      value = args[i++];
    }
    // The entry's offset in the table is its slot here. A repeated option overwrites the earlier
    // value, so the last one wins.
    values[static_cast<std::size_t>(option - optionDefs().data())] = std::move(*value);
  }
  const std::span<const std::string> positional = args.subspan(i);

  for (std::size_t k = 0; k < values.size(); ++k) {
    // An empty value leaves what `opts` already held. With "-log=a -log=" the last value is empty,
    // so logto is not changed at all.
    if (values[k] && !values[k]->empty()) opts.*(optionDefs()[k].field) = *values[k];
  }

  // The two commands are tested before the count, so "version x" still prints the version. A
  // single other word is accepted: the command becomes "default" and the word goes to `args`. Two
  // or more fail, after the options have already been applied.
  opts.command = positional.empty() ? std::string() : positional.front();
  CommandLine out;
  if (opts.command == "help") {
    out.action = CommandLine::Action::PrintHelp;
  } else if (opts.command == "version") {
    out.action = CommandLine::Action::PrintVersion;
  } else if (positional.size() > 1) {
    const std::vector<std::string> list(positional.begin(), positional.end());
    out.action = CommandLine::Action::Failed;
    out.error = util::Errorf("参数错误, got %d: %v", positional.size(), list);
  } else {
    opts.command = "default";
    opts.args.assign(positional.begin(), positional.end());
  }
  return out;
}

util::MaybeError ParseArgs(Options& opts, std::span<const std::string> args) {
  CommandLine parsed = parseCommandLine(args, opts);
  switch (parsed.action) {
    case CommandLine::Action::Run:
      return std::nullopt;
    case CommandLine::Action::Failed:
      return std::move(parsed.error);
    case CommandLine::Action::PrintHelp:
      writeStderr(UsageText(ProgramName()));
      // The exiting cases have no break and depend on ExitProcess not returning; otherwise help
      // would run on into the version case.
      ExitProcess(0);
    case CommandLine::Action::PrintVersion:
      std::fputs(util::Sprintf("%s\n", version::kClientVersion).c_str(), stdout);
      ExitProcess(0);
    case CommandLine::Action::OptionError:
      if (!parsed.complaint.empty()) writeStderr(parsed.complaint + "\n");
      writeStderr(UsageText(ProgramName()));
      ExitProcess(2);
  }
  return std::nullopt;
}

}  // namespace kelvo::client
