#include "config.hpp"

#include <charconv>
#include <stdexcept>

#include "build_settings.hpp"

namespace tolvane::app {

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const auto end = (i < 2) ? text.find('.', start) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const auto piece = text.substr(start, end - start);
    if (piece.empty() || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[i]);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    start = end + 1;
  }
  return SemanticVersion{parts[0], parts[1], parts[2]};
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
