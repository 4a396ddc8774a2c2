#include "engine_flags.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace tolvane::app {

namespace {

// The switch that carries the script engine's flags; a switch may start
// with one dash as well as two.
constexpr std::string_view kScriptFlagsSwitch = "js-flags";

// The arguments of `line` as the engine reads its environment's flags.
std::vector<std::string> engine_arguments(std::string_view line) {
  std::vector<std::string> out;
  std::string arg;
  bool quoted = false;
  bool started = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      started = true;
    } else if (c == ' ' && !quoted) {
      if (started && !arg.empty()) out.push_back(arg);
      arg.clear();
      started = false;
    } else {
      arg += c;
      started = true;
    }
  }
  if (!arg.empty()) out.push_back(arg);
  return out;
}

// The length of the switch's name (its dashes and "js-flags") where `arg`
// is a --js-flags argument, bare or with "=" and a value; nothing otherwise.
std::optional<std::size_t> script_flags_switch(std::string_view arg) {
  for (const std::string_view dashes : {std::string_view("--"), std::string_view("-")}) {
    if (!arg.starts_with(dashes) || !arg.substr(dashes.size()).starts_with(kScriptFlagsSwitch)) continue;
    const std::size_t name = dashes.size() + kScriptFlagsSwitch.size();
    if (arg.size() == name || arg[name] == '=') return name;
  }
  return std::nullopt;
}

// The script engine reads "-" and "_" in a flag's name alike.
bool same_script_flag(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '_' ? '-' : a[i];
    const char y = b[i] == '_' ? '-' : b[i];
    if (x != y) return false;
  }
  return true;
}

bool holds_script_flag(std::string_view value, std::string_view flag) {
  std::size_t at = 0;
  while (at < value.size()) {
    const std::size_t end = std::min(value.find_first_of(" \t", at), value.size());
    if (end > at && same_script_flag(value.substr(at, end - at), flag)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::string with_script_flag(std::string_view flags, std::string_view script_flag) {
  std::vector<std::string> args = engine_arguments(flags);
  std::optional<std::size_t> last;
  std::size_t name = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (const auto n = script_flags_switch(args[i])) {
      last = i;
      name = *n;
    }
  }
  if (!last) {
    args.push_back("--" + std::string(kScriptFlagsSwitch) + "=" + std::string(script_flag));
  } else {
    std::string& arg = args[*last];
    const std::string value = arg.size() > name ? arg.substr(name + 1) : std::string();
    if (holds_script_flag(value, script_flag)) return std::string(flags);
    arg = arg.substr(0, name) + "=" + (value.empty() ? std::string(script_flag) : value + " " + std::string(script_flag));
  }
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    // (a value with spaces goes in quotes, which the engine leaves out)
    if (arg.find(' ') != std::string::npos) out += '"' + arg + '"';
    else out += arg;
  }
  return out;
}

}  // namespace tolvane::app
