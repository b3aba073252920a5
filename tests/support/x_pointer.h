// Tests under Xvfb: a click of the first mouse button at a place on the
// screen, made through the X server's test extension as a person's would be;
// whether a window of any process is shown with a title.
#pragma once

#include <string>

namespace qvtest {

// False when the display or its test extension can't be had.
bool clickScreenAt(int x, int y);
// Whether a top-level window (of any process) is mapped with `title`.
bool windowShown(const std::string& title);

}  // namespace qvtest
