// Local file description: the MIME type guessed from a file name, the
// description of one local path, and the JSON list the page receives from
// describe_files and pick_files. Only metadata is read, never content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::files {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The type for a file name (not a path): the text after the last "." (the
// whole name when it has no "."), lower-cased in ASCII, looked up in a fixed
// table of 22 extensions; anything else is "application/octet-stream".
std::string_view mime_for_extension(std::string_view name);

struct PickedFile {
  std::string path;  // the path as given, as text
  std::string name;  // its final component
  std::uint64_t size = 0;
  std::string mime;
};

// The description of a regular file (links followed), or nothing for a
// missing or unreadable path, a folder, a dangling link or a path without a
// final component. Never reports an error.
std::optional<PickedFile> describe_path(const std::filesystem::path& path);

// [{"path":…,"name":…,"size":…,"mime":…},…], compact; "[]" when empty.
std::string write_picked_files(std::vector<PickedFile> files);

// The describe_files command: each path described in order, those that give
// nothing left out, written as above.
std::string describe_files(const std::vector<std::string>& paths);

}  // namespace tolvane::files
