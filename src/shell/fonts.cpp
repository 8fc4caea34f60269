/*
 * Chooses a family by asking the font database first, then applies the caller's size.
 */
#include "shell/fonts.h"

#include <QFontDatabase>

namespace shell {

QFont monospaceFont(int pointSize) {
  QFont f = QFontDatabase::hasFamily("Consolas")
                ? QFont("Consolas")
                : QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSize(pointSize);
  return f;
}

QFont cjkFont(int pixelSize) {
  QFont f;
  for (const char* family : {"Microsoft YaHei UI", "WenQuanYi Micro Hei", "Noto Sans CJK SC"}) {
    if (QFontDatabase::hasFamily(family)) {
      f = QFont(family);
      break;
    }
  }
  // Set after the loop, because assigning a found family replaces the whole font, size included.
  f.setPixelSize(pixelSize);
  return f;
}

}  // namespace shell
