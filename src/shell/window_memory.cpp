#include "shell/window_memory.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QVariant>

namespace shell {

namespace {

// The organisation and application names that place the file.
constexpr const char* kOrganisation = "orvane";
constexpr const char* kApplication = "nordwick";

}  // namespace

std::optional<WindowMemoryT> loadWindowMemory() {
  QSettings s(kOrganisation, kApplication);
  QRect g = s.value("window/geometry").toRect();
  if (!g.isValid()) return std::nullopt;
  WindowMemoryT m;
  m.geometry = g;
  m.maximized = s.value("window/maximized", false).toBool();
  for (const QVariant& v : s.value("window/columnWidths").toList()) m.columnWidths << v.toInt();
  return m;
}

void saveWindowMemory(const WindowMemoryT& m) {
  QSettings s(kOrganisation, kApplication);
  s.setValue("window/geometry", m.geometry);
  s.setValue("window/maximized", m.maximized);
  QVariantList widths;
  for (int w : m.columnWidths) widths << w;
  s.setValue("window/columnWidths", widths);
  s.sync();
}

void clearWindowMemory() {
  QSettings s(kOrganisation, kApplication);
  s.remove("window");
  s.sync();
}

QRect fitIntoArea(const QRect& geometry, const QRect& area, const QMargins& frame,
                  const QSize& minimum) {
  // The room for the client area once the frame is taken off the area.
  QRect room = area.marginsRemoved(frame);
  QSize size = geometry.size().boundedTo(room.size()).expandedTo(minimum);
  QRect out(geometry.topLeft(), size);
  // Then moved in from the right and bottom edges, and from the left and top ones last, so
  // that the title bar stays reachable when even the minimum size does not fit.
  if (out.right() > room.right()) out.moveRight(room.right());
  if (out.bottom() > room.bottom()) out.moveBottom(room.bottom());
  if (out.left() < room.left()) out.moveLeft(room.left());
  if (out.top() < room.top()) out.moveTop(room.top());
  return out;
}

bool reachableOnScreens(const QRect& geometry) {
  // The title bar sits just above the client area: a strip around the client area's top
  // edge must overlap a screen by at least 60 x 20 px for the window to be dragged back.
  QRect titleBar(geometry.left(), geometry.top() - 30, geometry.width(), 60);
  for (QScreen* screen : QGuiApplication::screens()) {
    QRect both = screen->availableGeometry().intersected(titleBar);
    if (both.width() >= 60 && both.height() >= 20) return true;
  }
  return false;
}

}  // namespace shell
