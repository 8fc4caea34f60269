#pragma once
// Fonts of the window: the named ones where installed, else the system's monospace
// font and a CJK font (WenQuanYi Micro Hei on our machines).
#include <QFont>

namespace shell {

// "Consolas" at the point size, else the system monospace font.
QFont monospaceFont(int pointSize);
// "Microsoft YaHei UI" at the pixel size, else a CJK font, else the default font.
QFont cjkFont(int pixelSize);

}  // namespace shell
