// The command line: every scan includes argument 0 and compares whole arguments exactly.
#include "main.hpp"

#include <algorithm>

namespace tuq {

namespace {

bool is_option(std::string_view arg) { return arg.starts_with("--"); }

}  // namespace

bool has_arg(const Args& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// The following argument is returned as it stands, without a check of how it begins.
std::optional<std::string> option_value(const Args& args, std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  // The first test must come first, since stepping past end() is undefined.
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

std::optional<Args> tun_helper_args(const Args& args) {
  auto it = std::find(args.begin(), args.end(), std::string_view("--tun-helper"));
  if (it == args.end()) return std::nullopt;
  // With "--tun-helper" as the last argument this is an empty list, not none, so main still takes
  // the helper branch.
  return Args(std::next(it), args.end());
}

std::optional<std::string> deep_link_arg(const Args& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.find("://") != std::string::npos && !is_option(arg) && !is_option(args[i - 1])) return arg;
  }
  return std::nullopt;
}

StartupArgs startup_args(const Args& args, AppState& state) {
  StartupArgs out;
  out.add_sub = option_value(args, "--add-sub");
  out.mode = option_value(args, "--mode");
  out.connect = has_arg(args, "--connect");
  out.auto_connect = state.persist.with(
      [](const Persist& p) { return p.settings.auto_connect && p.subscription.has_value(); });
  return out;
}

}  // namespace tuq
