#pragma once
// Settings changes from the page: a patch merged into the current settings, read back with the
// state.json reader, normalised, stored, and a reconnect when the running connection depends
// on what changed.
#include <cstddef>
#include <string>
#include <variant>

#include "core.hpp"
#include "runtime.hpp"
#include "state.hpp"
#include "tuq/json.hpp"

namespace tuq {

inline constexpr size_t split_apps_max = 64;

// Theme "light"/"dark" or empty; blank split_apps entries dropped, at most 64 kept; a
// mixed_port below 1024 becomes the default.
Settings normalize_settings(Settings settings);

// The patch's keys set in order over the settings' object (only an object patch changes
// anything), read back strictly and normalised; or "bad_settings: " + the reader's message.
std::variant<Settings, std::string> merge_settings(const Settings& current, const Json& patch);

// The page's command: null on success, else "bad_settings: ..." or the reconnect's error.
Task<CoreResult> set_settings(const AppHandle& app, Json patch);

}  // namespace tuq
