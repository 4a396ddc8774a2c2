// Text helpers shared by the file code: byte strings from paths and servers
// turned into valid UTF-8, the final component of a path, names from other
// users made safe for a save dialog, and the form encoding of a query value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::files {

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (one
// replacement per maximal ill-formed subpart, as the WHATWG decoder does).
std::string lossy_utf8(std::string_view bytes);

// The whole path as text (lossy UTF-8).
std::string path_to_text(const std::filesystem::path& path);

// The last component of a path as text, or nothing when the path has none
// (empty, a root, or ending in ".."). Trailing separators and "." components
// are passed over, so "a/b/" and "a/b/." name "b".
std::optional<std::string> final_component(std::string_view path);

// A file name that came from another user, made safe to propose in a save
// dialog or to join to a folder: "/", NUL and the other control
// characters (U+0000-U+001F, U+007F) become "_", and leading dots and
// spaces are dropped. Invalid UTF-8 is replaced first.
std::string clean_file_name(std::string_view name);

// application/x-www-form-urlencoded form of a value: ASCII letters, digits
// and "*-._" stay, a space becomes "+", every other byte is "%XX".
std::string form_urlencode(std::string_view value);

// The MIME type's essence: the part before any ";", trimmed of ASCII white
// space and lower-cased in ASCII. Types are compared by this form.
std::string mime_essence(std::string_view mime);

}  // namespace tolvane::files
