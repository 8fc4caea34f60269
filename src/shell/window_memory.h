#pragma once
// The main window's size, position and column widths between runs, kept in the
// user's settings file ($XDG_CONFIG_HOME/orvane/nordwick.conf, beside the log folder).
#include <QList>
#include <QMargins>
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

// The window's geometry (without its frame) moved and, when it is too big, shrunk (not
// below minimum) so that the window with its frame lies inside area: a size remembered
// at another scale or on a larger screen would otherwise put its buttons off the screen.
QRect fitIntoArea(const QRect& geometry, const QRect& area, const QMargins& frame,
                  const QSize& minimum);

// Whether the user can reach a window at this geometry: the strip of its title bar
// lies, at least in part, on the available area of one of the screens.
bool reachableOnScreens(const QRect& geometry);

}  // namespace shell
