#pragma once

#include <QIcon>

namespace att {

// The 16 x 16 magnifying glass of the file chooser's button, drawn in code so
// the program ships no image files; also holds a 32 x 32 form for high-DPI screens.
QIcon magnifierIcon();

}  // namespace att
