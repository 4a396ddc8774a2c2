// The build-time configuration of the client: identity, the one window, the
// page's content security policy, the update feed and the embedded front-end.
// Plain data only: it is built before any Qt object exists.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets.hpp"

namespace tolvane::app {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
};

// "MAJOR.MINOR.PATCH" with decimal parts and no leading zeros; nullopt otherwise.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string url;  // start page inside the embedded front-end
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool resizable = true;
  bool drag_drop_enabled = true;
};

struct UpdaterConfig {
  std::string endpoint;
  std::string public_key;  // base64 of a minisign public-key file; empty when not configured
  std::string windows_install_mode;
};

// One directive of a content security policy and its sources, in order.
using CspDirective = std::pair<std::string, std::vector<std::string>>;

struct BuildContext {
  std::string product_name;
  std::string version_text;
  SemanticVersion version;
  std::string description;
  std::string package_name;
  std::string identifier;  // names the application's data folder
  std::string app_origin;  // the origin the embedded front-end is served under
  std::vector<WindowConfig> windows;
  std::vector<CspDirective> csp;
  UpdaterConfig updater;
  std::span<const EmbeddedAsset> assets;
};

// The origin whose voice relay the page may reach (the page's only network
// destination besides its own files).
inline constexpr std::string_view kVoiceRelayOrigin = "https://rtc.live.cloudflare.com";

// Whether this build checks for updates: only with both a manifest address
// and a release key. A build without the maker's key has no update check at
// all (the page offers none), rather than one that always fails.
bool updates_enabled(const UpdaterConfig& updater);

// What the page learns of the program at start (T.app): the JSON object
// {"updates": updates_enabled, "version": version_text}.
std::string page_app_info(const BuildContext& ctx);

// Builds the configuration. Throws std::runtime_error when an embedded value
// does not parse; the caller turns that into exit status 101.
BuildContext build_context();

// The policy as one header value: directives in order, each followed by its
// sources separated by single spaces, directives joined by "; ".
std::string build_csp_header(const std::vector<CspDirective>& directives);

}  // namespace tolvane::app
