#pragma once
// The toolkit's own Chinese texts (standard buttons such as 确定 / 是 / 否, the
// context menus of edit fields), from the translation files installed with the toolkit.
#include <QString>

class QCoreApplication;
class QTranslator;

namespace shell {

// Loads qtbase_zh_CN from dir (the toolkit's translation folder when empty) and
// installs it in app. Returns the installed translator (owned by app), or null when the
// file is missing or unreadable: the toolkit then keeps its English texts.
QTranslator* installToolkitTranslation(QCoreApplication* app, const QString& dir = {});

}  // namespace shell
