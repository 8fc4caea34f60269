#pragma once
// The window's languages. Its texts are written in Chinese (the source texts); an English
// translation is built in when the build had lrelease, and used when the user's language
// is English. The toolkit's own texts (standard buttons, edit menus) come from the
// toolkit's translation files.
#include <QString>
#include <string>

class QCoreApplication;
class QTranslator;

namespace shell {

// Loads qtbase_zh_CN from dir (the toolkit's translation folder when empty) and
// installs it in app. Returns the installed translator (owned by app), or null when the
// file is missing or unreadable: the toolkit then keeps its English texts.
QTranslator* installToolkitTranslation(QCoreApplication* app, const QString& dir = {});

// Whether the language the user asks for is English, from the variables in the order the
// C library reads them for messages: the first entry of LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG (the first that is set and not empty). "en" and "en_*" are English.
bool wantsEnglish(const std::string& language, const std::string& lcAll,
                  const std::string& lcMessages, const std::string& lang);
bool environmentWantsEnglish();

// Installs the window's English texts in app; null when the build has none.
QTranslator* installEnglish(QCoreApplication* app);

// A source text (Chinese, as the window and the controller write it) in the window's
// language: unchanged without a translation or when no translation holds it.
QString tx(const std::string& source);

}  // namespace shell
