#pragma once
// The main window's size, position and column widths between runs, kept in the
// user's settings file ($XDG_CONFIG_HOME/orvane/nordwick.conf, beside the log folder).
#include <QList>
#include <QRect>
#include <optional>

namespace shell {

struct WindowMemoryT {
  QRect geometry;  // the window's normal geometry (without the frame)
  bool maximized = false;
  QList<int> columnWidths;  // one per list column, hidden ones included
};

std::optional<WindowMemoryT> loadWindowMemory();
void saveWindowMemory(const WindowMemoryT& m);
void clearWindowMemory();

// Whether the user can reach a window at this geometry: the strip of its title bar
// lies, at least in part, on the available area of one of the screens.
bool reachableOnScreens(const QRect& geometry);

}  // namespace shell
