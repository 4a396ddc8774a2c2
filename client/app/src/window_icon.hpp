// The window's icon: the program's own icon image, linked into the program
// at build time (icons/icon.png, rendered from the brand mark).
#pragma once

#include <QIcon>

#include <span>

namespace tolvane::app {

// The PNG bytes of the program's icon (512 × 512).
std::span<const unsigned char> program_icon_png();

// An icon holding the image at the sizes window managers and task bars ask
// for (16 to 256 pixels, scaled smoothly). A null icon when the bytes are
// not an image Qt can decode: the window then goes without an icon.
QIcon window_icon_from_png(std::span<const unsigned char> png);

}  // namespace tolvane::app
