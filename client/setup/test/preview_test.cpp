/*
 * Checks the preview path of the setup program from its arguments to the finished bitmap. Argument
 * parsing and BMP encoding are tested on small inputs, then a whole frame is rendered to a file,
 * first in process and then by running the built program. The last test compares a full rendering
 * with the bare shape layer, so that each difference can be traced to an icon or text box.
 */
#include "preview.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QRect>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render.h"
#include "status_texts.h"

using namespace calvaren_setup;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian value, lowest byte first: 4E 00 00 00 gives 78. The caller must make sure
// that four bytes exist at the offset. Each byte is widened before its shift, so the top one
// cannot run into the sign bit of an int.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

fs::path scratch_dir() {
  std::string pattern = (fs::temp_directory_path() / "setup-preview-test-XXXXXX").string();
  // An empty path signals failure, and callers assert on it before they build paths or remove the
  // folder.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code; -1 cannot be confused with an exit code,
  // which is 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(SetupPreviewArgs, PathAndStateWord) {
  struct Case {
    std::vector<const char*> args;
    std::string path;
    SetupStatus status;
    HoverTarget hover;
  };
  const SetupStatus failed = SetupStatus::failed(setup_error_text(2));
  // The cases fix that the state word is matched with its exact case and only in second place:
  // "failed" as the third word changes nothing, and words after a valid state are ignored.
  const Case cases[] = {
      {{}, "setup-preview.bmp", SetupStatus::installing(), HoverTarget::None},
      {{"a.bmp"}, "a.bmp", SetupStatus::installing(), HoverTarget::None},
      {{"a.bmp", "opening"}, "a.bmp", SetupStatus::done(), HoverTarget::None},
      {{"a.bmp", "failed"}, "a.bmp", failed, HoverTarget::TryAgain},
      {{"a.bmp", "Failed"}, "a.bmp", SetupStatus::installing(), HoverTarget::None},
      {{"a.bmp", "Opening"}, "a.bmp", SetupStatus::installing(), HoverTarget::None},
      {{"a.bmp", "other", "failed"}, "a.bmp", SetupStatus::installing(), HoverTarget::None},
      {{"a.bmp", "failed", "extra"}, "a.bmp", failed, HoverTarget::TryAgain},
  };
  for (const Case& c : cases) {
    const PreviewRequest r = preview_request_from_args(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.hover, c.hover);
  }
}

TEST(SetupPreviewBmp, HeaderRowsBottomUpAndOpaqueFourthByte) {
  SetupCanvas canvas(3, 2);
  // One pixel has AA in its top byte, to show that the encoder replaces that byte with 255 instead
  // of copying it.
  const std::uint32_t pixels[] = {0x00010203, 0x00040506, 0xAA070809, 0x000A0B0C, 0x000D0E0F, 0x00101112};
  std::copy(std::begin(pixels), std::end(pixels), canvas.pixels());
  const std::vector<std::uint8_t> bmp = encode_setup_bmp(canvas);
  // 54 bytes are the 14-byte file header plus the 40-byte info header; 3 x 2 pixels of 4 bytes
  // make the other 24.
  ASSERT_EQ(bmp.size(), 54u + 24u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(u32_at(bmp, 2), 78u);
  EXPECT_EQ(u32_at(bmp, 6), 0u);
  EXPECT_EQ(u32_at(bmp, 10), 54u);
  EXPECT_EQ(u32_at(bmp, 14), 40u);
  EXPECT_EQ(u32_at(bmp, 18), 3u);
  EXPECT_EQ(u32_at(bmp, 22), 2u);
  // Two 16-bit fields are read as one number: the low half is 1 and the high half 0x20, which is
  // 32.
  EXPECT_EQ(u32_at(bmp, 26), 0x00200001u);  // 1 plane, 32 bits
  for (std::size_t at = 30; at < 54; at += 4) EXPECT_EQ(u32_at(bmp, at), 0u) << at;
  // Bottom row first, each pixel as blue, green, red, 255.
  const std::uint32_t expected[] = {0xFF0A0B0C, 0xFF0D0E0F, 0xFF101112, 0xFF010203, 0xFF040506, 0xFF070809};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(u32_at(bmp, 54 + 4 * i), expected[i]) << i;
}

TEST(SetupPreviewBmp, RenderedFileAtScale1_5) {
  const fs::path dir = scratch_dir();
  ASSERT_FALSE(dir.empty());
  const fs::path path = dir / "p.bmp";
  ASSERT_EQ(render_setup_bmp(path.string(), SetupStatus::failed(setup_error_text(2)), HoverTarget::TryAgain), 0);
  const std::vector<std::uint8_t> bmp = read_file(path);
  // At scale 1.5 the 440 x 280 window becomes 660 x 420 pixels: 660 x 420 x 4 = 1108800 bytes,
  // plus 54 of headers.
  ASSERT_EQ(bmp.size(), 1108854u);
  EXPECT_EQ(u32_at(bmp, 2), 1108854u);
  EXPECT_EQ(u32_at(bmp, 18), 660u);
  EXPECT_EQ(u32_at(bmp, 22), 420u);
  for (std::size_t at = 54 + 3; at < bmp.size(); at += 4) ASSERT_EQ(bmp[at], 255) << at;
  // The first pixel is the canvas's bottom-left one: row 419's background,
  // (16, 12, 22).
  EXPECT_EQ(u32_at(bmp, 54), 0xFF100C16u);

  // A folder that doesn't exist makes the call fail, and it must not be created on the way.
  EXPECT_NE(render_setup_bmp((dir / "missing" / "p.bmp").string(), SetupStatus::installing(), HoverTarget::None), 0);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

TEST(SetupPreviewProgram, ExitCodesAndDefaultPath) {
  const fs::path dir = scratch_dir();
  ASSERT_FALSE(dir.empty());
  const std::string program = SETUP_PROGRAM_PATH;
  // With both display variables removed and xcb requested, success shows that --render needs no
  // window system.
  const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb ";
  // The default path is relative, so the shell first changes into the scratch folder.
  EXPECT_EQ(run_shell("cd '" + dir.string() + "' && " + env + "'" + program + "' --render 2>/dev/null"), 0);
  EXPECT_EQ(fs::file_size(dir / "setup-preview.bmp"), 1108854u);
  EXPECT_EQ(run_shell(env + "'" + program + "' --render '" + (dir / "done.bmp").string() + "' opening 2>/dev/null"), 0);
  EXPECT_EQ(fs::file_size(dir / "done.bmp"), 1108854u);
  EXPECT_EQ(run_shell(env + "'" + program + "' --render '" + (dir / "no" / "x.bmp").string() + "' 2>/dev/null"), 1);
  fs::remove_all(dir);
}

TEST(SetupRender, TextsAndIconLandInTheirBoxesOnly) {
  const SetupFonts fonts = setup_fonts(1.0f);
  SetupCanvas full(440, 280);
  render_setup(full, fonts, SetupStatus::failed(setup_error_text(2)), 62.0f, HoverTarget::None, 0.9f);
  std::vector<std::uint32_t> shapes(440 * 280);
  // The arguments must match those of render_setup above; otherwise the shapes themselves would
  // differ and the comparison would say nothing about icon and texts.
  render_shapes(PixelView{shapes.data(), 440, 280}, 1.0f, SetupStatus::Kind::Failed, 62.0f, HoverTarget::None, 0.9f);

  // Boxes (DIP = pixels at scale 1) in which Qt may draw: icon, name,
  // status, buttons, tagline; a little slack for glyph overhang.
  const QRect boxes[] = {QRect(186, 40, 68, 68),   QRect(20, 114, 400, 42), QRect(46, 156, 348, 50),
                         QRect(94, 206, 120, 34),  QRect(226, 206, 120, 34), QRect(20, 246, 400, 28)};
  int changed_inside[6] = {};
  for (int y = 0; y < 280; ++y) {
    for (int x = 0; x < 440; ++x) {
      // Only the colour is compared: render_shapes leaves 0 in the top byte, and the full
      // rendering need not.
      const std::uint32_t drawn = full.pixels()[y * 440 + x] & 0x00FFFFFFu;
      const bool same = drawn == shapes[static_cast<std::size_t>(y) * 440 + x];
      bool inside = false;
      for (int i = 0; i < 6; ++i) {
        // The right and bottom edges are exclusive: the icon box covers columns 186 to 253.
        if (boxes[i].contains(x, y)) {
          inside = true;
          if (!same) ++changed_inside[i];
        }
      }
      if (!inside) {
        ASSERT_TRUE(same) << "pixel " << x << "," << y << " changed outside every text box";
      }
    }
  }
  // More than 20 changed pixels per box shows that something was really drawn there, which the
  // check outside the boxes cannot tell.
  for (int i = 0; i < 6; ++i) EXPECT_GT(changed_inside[i], 20) << "box " << i << " got no drawing";
}
