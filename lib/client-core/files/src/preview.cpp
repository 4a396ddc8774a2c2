/*
 * Turns images and file content into data URLs that carry base64, and asks the server about links.
 * file_preview uses inline content as it stands or gathers the decrypted chunks of a download in
 * memory, while image_data reads a local file. Both compare the size with kPreviewLimit before
 * they reserve a buffer for it, and both end in data_url.
 */
#include "tolvane/files/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tolvane/conn/core_client.hpp"
#include "tolvane/crypto/encoding.hpp"
#include "tolvane/crypto/file_chunk.hpp"
#include "tolvane/files/describe.hpp"
#include "tolvane/files/http.hpp"
#include "tolvane/files/text.hpp"
#include "tolvane/files/transfer.hpp"

namespace tolvane::files {

std::string data_url(std::string_view mime, std::string_view base64) {
  std::string out;
  // 5 and 8 are the lengths of "data:" and ";base64,", so one allocation holds it all: "image/png"
  // with "AAAA" gives 5 + 9 + 8 + 4 = 26.
  out.reserve(5 + mime.size() + 8 + base64.size());
  out += "data:";
  out += mime;
  out += ";base64,";
  out += base64;
  return out;
}

std::string preview_mime(std::string_view mime) {
  std::string essence = mime_essence(mime);
  // Parameters and case are gone by now: "Image/PNG; q=1" gives "image/png". SVG, which can carry
  // script, falls through to the octet-stream type like any non-image.
  if (essence.rfind("image/", 0) == 0 && essence != "image/svg+xml") return essence;
  return std::string(kOctetStream);
}

Result<std::string> file_preview(conn::CoreClient& core, const wire::FileRef& file) {
  if (file.data) return data_url(preview_mime(file.mime), *file.data);
  if (file.size > kPreviewLimit) return crypto::fail("File is too large to preview");
  crypto::Bytes content;
  // The limit check above comes first, since this reserves whatever size the file reference
  // declares.
  content.reserve(static_cast<std::size_t>(file.size));
  auto downloaded = download_chunks(core, file, [&](const crypto::Bytes& plain) -> Result<void> {
    // A server that sends more than was declared is stopped here, so the
    // buffer never grows past the declared size.
    if (content.size() + plain.size() > file.size) return crypto::fail("Downloaded file has the wrong size");
    content.insert(content.end(), plain.begin(), plain.end());
    return {};
  });
  if (!downloaded) return crypto::fail(downloaded.error());
  return data_url(preview_mime(file.mime), crypto::base64_encode(content));
}

Result<std::string> image_data(std::string_view path) {
  const std::string name = final_component(path).value_or(std::string());
  const std::string_view mime = mime_for_extension(name);
  if (mime != "image/jpeg" && mime != "image/webp" && mime != "image/png" && mime != "image/gif")
    return crypto::fail("Not an image");
  const std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return crypto::fail(std::strerror(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kPreviewLimit) return crypto::fail("Image too large to preview");
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return crypto::fail(std::strerror(errno));
  crypto::Bytes content(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    // Also runs at a plain end of file: a 10-byte file fills the buffer, which grows to 65546 so
    // that the next read has room to return 0.
    if (got == content.size()) content.resize(got + 64 * 1024);  // the file grew; read on
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return crypto::fail(std::strerror(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused tail, which would otherwise be encoded as zero bytes.
  content.resize(got);
  return data_url(mime, crypto::base64_encode(content));
}

Result<json::Value> unfurl(conn::CoreClient& core, std::string_view url) {
  auto endpoint = session_endpoint(core);
  if (!endpoint) return crypto::fail(endpoint.error());
  FileApi api(core.http_client(), std::move(*endpoint));
  return api.unfurl(url);
}

}  // namespace tolvane::files
