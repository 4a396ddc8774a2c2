// The release manifest and the update description, read and written with
// the project's JSON engine.
#include <optional>
#include <string>

#include "tolvane/json/json.hpp"
#include "tolvane/updater/updater.hpp"

namespace {

// Both fields carry no flag in the record below, unlike the optional ones in the manifest, so an
// entry lacking its url or signature fails to read.
struct PlatformEntry {
  std::string url;
  std::string signature;
};

// `platforms` stays an undecoded JSON value, so a malformed entry for some other platform does not
// spoil the manifest for this one.
struct ManifestDocument {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  tolvane::json::Value platforms;
};

}  // namespace

template <>
struct tolvane::json::Record<PlatformEntry> {
  static constexpr std::string_view description = "struct PlatformEntry";
  static constexpr auto fields = std::tuple{
      json::field<&PlatformEntry::url>("url"),
      json::field<&PlatformEntry::signature>("signature"),
  };
};

template <>
struct tolvane::json::Record<ManifestDocument> {
  static constexpr std::string_view description = "struct Manifest";
  // A field without a flag must be present. `notes` and `pub_date` may be absent or null, and
  // `platforms` may be absent, which leaves its value null.
  static constexpr auto fields = std::tuple{
      json::field<&ManifestDocument::version>("version"),
      json::field<&ManifestDocument::notes>("notes", json::nullable_defaulted),
      json::field<&ManifestDocument::pub_date>("pub_date", json::nullable_defaulted),
      json::field<&ManifestDocument::platforms>("platforms", json::defaulted),
  };
};

namespace tolvane::updater {
namespace {

Error manifest_error(const std::string& detail) { return fail(std::string(kManifestInvalidText) + ": " + detail); }

}  // namespace

Result<Manifest> read_manifest(std::string_view json_text, std::string_view platform) {
  json::Result<json::Value> parsed = json::parse(json_text);
  if (!parsed) return manifest_error(parsed.error().text());
  // Checked before the typed read so that the message names what was found in place of an object.
  if (!parsed.value().is_object()) {
    return manifest_error("invalid type: " + json::describe(parsed.value()) + ", expected an object");
  }
  json::Result<ManifestDocument> document = json::read<ManifestDocument>(std::move(parsed).value(), json::Origin::text);
  if (!document) return manifest_error(document.error().text());
  ManifestDocument& d = document.value();

  Manifest manifest;
  manifest.version = std::move(d.version);
  manifest.notes = std::move(d.notes);
  manifest.pub_date = std::move(d.pub_date);
  // Without platforms the manifest is still returned, with url and signature left as Manifest
  // initialises them. A release that is not newer needs no installer.
  if (!d.platforms.is_null()) {
    if (!d.platforms.is_object()) {
      return manifest_error("`platforms`: invalid type: " + json::describe(d.platforms) + ", expected a map");
    }
    // A missing entry is no error at this point; only an entry that exists and cannot be decoded
    // is.
    if (json::Value* entry = d.platforms.find(platform)) {
      json::Result<PlatformEntry> read = json::read<PlatformEntry>(std::move(*entry), json::Origin::text);
      if (!read) return manifest_error("`" + std::string(platform) + "`: " + read.error().text());
      manifest.url = std::move(read.value().url);
      manifest.signature = std::move(read.value().signature);
    }
  }
  return manifest;
}

std::string update_info_json(const FoundUpdate& update) {
  std::string out;
  // The writer appends to `out`, so close() has to finish the object before `out` is returned.
  // Keys are written in alphabetical order, and the check test compares the exact text.
  json::ObjectWriter writer(out);
  writer.entry("current", update.current_version);
  writer.entry("date", update.date);
  writer.entry("notes", update.notes);
  writer.entry("version", update.version);
  writer.close();
  return out;
}

}  // namespace tolvane::updater
