// Writes the shape layer of one frame (no icon, no texts) as raw 32-bit
// words, row by row from the top, for comparison with the reference
// rasteriser:
//   setup_shapes_dump <scale> <installing|done|failed> <progress> <hover 0-3> <anim_time> <out>
// Width and height follow the window size at the scale.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "setup_types.h"
#include "shapes.h"

using namespace calvaren_setup;

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: setup_shapes_dump scale status progress hover anim_time out\n");
    return 2;
  }
  const float scale = std::strtof(argv[1], nullptr);
  const std::string word = argv[2];
  SetupStatus::Kind kind = SetupStatus::Kind::Installing;
  if (word == "done") kind = SetupStatus::Kind::Done;
  if (word == "failed") kind = SetupStatus::Kind::Failed;
  const float progress = std::strtof(argv[3], nullptr);
  const auto hover = static_cast<HoverTarget>(std::atoi(argv[4]));
  const float anim_time = std::strtof(argv[5], nullptr);

  const PixelSize size = setup_window_size(scale);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height),
                                    0xDEADBEEFu);
  render_shapes(PixelView{pixels.data(), size.width, size.height}, scale, kind, progress, hover, anim_time);

  std::FILE* out = std::fopen(argv[6], "wb");
  if (out == nullptr) return 1;
  const std::size_t written = std::fwrite(pixels.data(), sizeof(std::uint32_t), pixels.size(), out);
  return std::fclose(out) == 0 && written == pixels.size() ? 0 : 1;
}
