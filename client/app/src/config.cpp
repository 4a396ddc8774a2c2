#include "config.hpp"

#include <stdexcept>

#include "build_settings.hpp"
#include "tolvane/updater/semver.hpp"

namespace tolvane::app {

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // The updater's strict reading of a version, held to a plain release.
  const auto v = updater::parse_semver(text);
  if (!v || !v->prerelease.empty() || !v->build.empty()) return std::nullopt;
  return SemanticVersion{v->major, v->minor, v->patch};
}

std::string build_csp_header(const std::vector<CspDirective>& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

bool updates_enabled(const UpdaterConfig& updater) {
  return !updater.endpoint.empty() && !updater.public_key.empty();
}

std::string page_app_info(const BuildContext& ctx) {
  // The version is digits and dots only (build_context checks it), so it
  // needs no escaping inside the JSON string.
  return std::string(R"({"updates":)") + (updates_enabled(ctx.updater) ? "true" : "false") + R"(,"version":")" +
         ctx.version_text + "\"}";
}

BuildContext build_context() {
  BuildContext ctx;
  ctx.product_name = "Calvaren";
  ctx.version_text = build_settings::kVersion;
  const auto version = parse_semantic_version(ctx.version_text);
  if (!version) throw std::runtime_error("the version \"" + ctx.version_text + "\" does not parse");
  ctx.version = *version;
  ctx.description = "Tolvane desktop client";
  ctx.package_name = "tolvane";
  ctx.identifier = build_settings::kIdentifier;
  if (ctx.identifier.empty() || ctx.identifier.find('/') != std::string::npos ||
      ctx.identifier == "." || ctx.identifier == "..") {
    throw std::runtime_error("the application identifier \"" + ctx.identifier + "\" is not a folder name");
  }
  ctx.app_origin = "tolvane://localhost";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = ctx.product_name;
  main.width = 1280;
  main.height = 800;
  main.min_width = 960;
  main.min_height = 600;
  main.center = true;
  main.decorations = false;
  main.transparent = true;
  main.shadow = false;
  main.resizable = true;
  main.drag_drop_enabled = true;
  ctx.windows.push_back(std::move(main));

  // The bridge of this shell is a native transport object, not an origin, so
  // the policy names no IPC origin of its own.
  ctx.csp = {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'", "'wasm-unsafe-eval'"}},
      {"img-src", {"'self'", "data:", "blob:"}},
      {"media-src", {"'self'", "blob:", "data:", "mediastream:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"connect-src", {"'self'", std::string(kVoiceRelayOrigin)}},
      {"font-src", {"'self'", "data:"}},
  };

  ctx.updater.endpoint = build_settings::kUpdateEndpoint;
  ctx.updater.public_key = build_settings::kUpdatePublicKey;
  ctx.updater.windows_install_mode = "quiet";

  ctx.assets = embedded_assets();
  return ctx;
}

}  // namespace tolvane::app
