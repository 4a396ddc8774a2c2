/*
 * Turns command arguments into a status and hover target, draws that look on an off-screen canvas
 * and stores it as an uncompressed BMP. render_setup_bmp draws first, then encodes the whole file
 * into one byte vector, then writes it. The file is opened only after encoding is complete, so the
 * returned errno tells of file errors alone.
 */
#include "preview.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "status_texts.h"

namespace calvaren_setup {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xFF);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// BMP fields are little-endian, so the low byte goes first whatever the host's byte order.
// 0xFF7C4DFF becomes FF 4D 7C FF, which is blue, green, red, 255. The caller must leave four bytes
// from `at`, as the index is unchecked.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

int write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (path.empty()) return ENOENT;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  std::size_t offset = 0;
  int error = 0;
  // write may accept fewer bytes than it was given, so the loop goes on from the offset reached.
  while (offset < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands for it; retrying could loop for ever.
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    offset += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error, but an earlier error is kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

const char* default_preview_path() { return "setup-preview.bmp"; }

PreviewRequest preview_request_from_args(int argc, const char* const* args) {
  PreviewRequest request;
  request.path = argc >= 1 ? args[0] : default_preview_path();
  const std::string word = argc >= 2 ? args[1] : "";
  if (word == "opening") {
    request.status = SetupStatus::done();
  } else if (word == "failed") {
    request.status = SetupStatus::failed(setup_error_text(2));
    request.hover = HoverTarget::TryAgain;
  } else {
    request.status = SetupStatus::installing();
  }
  return request;
}

std::vector<std::uint8_t> encode_setup_bmp(const SetupCanvas& canvas) {
  constexpr std::size_t kHeaderSize = 54;
  const auto width = static_cast<std::size_t>(canvas.width());
  const auto height = static_cast<std::size_t>(canvas.height());
  const std::size_t pixel_bytes = width * height * 4;
  std::vector<std::uint8_t> out(kHeaderSize + pixel_bytes, 0);
  out[0] = 'B';
  out[1] = 'M';
  put_u32(out, 2, static_cast<std::uint32_t>(out.size()));
  put_u32(out, 10, kHeaderSize);
  put_u32(out, 14, 40);
  put_u32(out, 18, static_cast<std::uint32_t>(width));
  // A positive height marks the rows as bottom-up, matching the loop below.
  put_u32(out, 22, static_cast<std::uint32_t>(height));
  put_u16(out, 26, 1);
  put_u16(out, 28, 32);
  // Compression (BI_RGB), image size, resolutions and colour counts stay 0.
  std::size_t at = kHeaderSize;
  // The test comes before the decrement, so the unsigned row runs from height - 1 down to 0
  // without wrapping.
  for (std::size_t row = height; row-- > 0;) {
    const std::uint32_t* line = canvas.pixels() + row * width;
    for (std::size_t x = 0; x < width; ++x) {
      put_u32(out, at, line[x] | 0xFF000000u);
      at += 4;
    }
  }
  return out;
}

int render_setup_bmp(const std::string& path, const SetupStatus& status, HoverTarget hover) {
  SetupCanvas canvas(kPreviewWidth, kPreviewHeight);
  const SetupFonts fonts = setup_fonts(kPreviewScale);
  render_setup(canvas, fonts, status, kPreviewProgress, hover, kPreviewAnimTime);
  return write_file(path, encode_setup_bmp(canvas));
}

}  // namespace calvaren_setup
