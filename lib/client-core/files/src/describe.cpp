/*
 * Turns local paths into the metadata list the page receives. describe_files runs describe_path on
 * the paths in order; that stats a path, takes its final component and gets a type from
 * mime_for_extension. The results go to write_picked_files, which builds the JSON in one string.
 * No state is kept between calls, so a result is a snapshot: the file may change or vanish before
 * it is used.
 */
#include "tolvane/files/describe.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "tolvane/files/text.hpp"
#include "tolvane/json/record.hpp"
#include "tolvane/json/write.hpp"
#include "tolvane/wire/client_msg.hpp"

namespace tolvane::files {
namespace {

struct MimeRow {
  std::string_view extension;
  std::string_view mime;
};

// Keys are lower case and without the dot, because the lookup compares them with a lowered
// extension.
constexpr std::array<MimeRow, 22> kMimeTable{{
    {"md", "text/plain"},        {"txt", "text/plain"},       {"log", "text/plain"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},      {"png", "image/png"},
    {"gif", "image/gif"},        {"webp", "image/webp"},      {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},    {"mp4", "video/mp4"},        {"m4v", "video/mp4"},
    {"webm", "video/webm"},      {"mov", "video/quicktime"},  {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},        {"wav", "audio/wav"},
    {"flac", "audio/flac"},      {"json", "application/json"}, {"pdf", "application/pdf"},
    {"zip", "application/zip"},
}};

// Length of the longest key above ("jpeg", "webm"). Raise it when adding a longer key, or that key
// can't match.
constexpr std::size_t kLongestExtension = 4;

}  // namespace

// "Photo.JPG" gives "JPG", lowered to "jpg", so image/jpeg; "a.tar.gz" gives "gz", which has no
// row.
std::string_view mime_for_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // The length test keeps the loop below inside its four-byte buffer.
  if (ext.empty() || ext.size() > kLongestExtension) return kOctetStream;
  std::array<char, kLongestExtension> lowered{};
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view key(lowered.data(), ext.size());
  for (const auto& row : kMimeTable)
    if (row.extension == key) return row.mime;
  return kOctetStream;
}

std::optional<PickedFile> describe_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto name = final_component(path.native());
  if (!name) return std::nullopt;
  PickedFile file;
  // The type is looked up before the next line moves the name away.
  file.mime = std::string(mime_for_extension(*name));
  file.name = std::move(*name);
  file.path = path_to_text(path);
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

std::string write_picked_files(std::vector<PickedFile> files) {
  std::string out = "[";
  bool first = true;
  for (const auto& f : files) {
    if (!first) out.push_back(',');
    first = false;
    json::ObjectWriter w(out);
    w.entry("path", f.path);
    w.entry("name", f.name);
    wire::write_size_field(w, f.size);
    w.entry("mime", f.mime);
    w.close();
  }
  out.push_back(']');
  return out;
}

std::string describe_files(const std::vector<std::string>& paths) {
  std::vector<PickedFile> described;
  for (const auto& p : paths)
    if (auto d = describe_path(std::filesystem::path(p))) described.push_back(std::move(*d));
  return write_picked_files(std::move(described));
}

}  // namespace tolvane::files
