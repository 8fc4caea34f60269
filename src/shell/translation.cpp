#include "shell/translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>
#include <cstdlib>

#include "support/logger.h"

#ifdef AGENT_HAS_ENGLISH
static void initEnglishResources() { Q_INIT_RESOURCE(agent_i18n); }
#endif

namespace shell {

QTranslator* installToolkitTranslation(QCoreApplication* app, const QString& dir) {
  QString folder = dir.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : dir;
  auto* t = new QTranslator(app);
  if (!t->load(QStringLiteral("qtbase_zh_CN"), folder)) {
    logx::print("toolkit translation qtbase_zh_CN not found in", folder.toStdString());
    delete t;
    return nullptr;
  }
  QCoreApplication::installTranslator(t);
  return t;
}

bool wantsEnglish(const std::string& language, const std::string& lcAll,
                  const std::string& lcMessages, const std::string& lang) {
  const std::string first = language.substr(0, language.find(':'));
  std::string chosen;
  for (const std::string* v : {&first, &lcAll, &lcMessages, &lang})
    if (!v->empty()) {
      chosen = *v;
      break;
    }
  return chosen == "en" || chosen.rfind("en_", 0) == 0 || chosen.rfind("en.", 0) == 0;
}

bool environmentWantsEnglish() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  return wantsEnglish(env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
}

QTranslator* installEnglish(QCoreApplication* app) {
#ifdef AGENT_HAS_ENGLISH
  initEnglishResources();
  auto* t = new QTranslator(app);
  if (t->load(QStringLiteral(":/i18n/agent_en.qm"))) {
    QCoreApplication::installTranslator(t);
    return t;
  }
  delete t;
#else
  (void)app;
#endif
  logx::print("the window's English texts are not built in; the window stays Chinese");
  return nullptr;
}

QString tx(const std::string& source) {
  return QCoreApplication::translate("shell", source.c_str());
}

}  // namespace shell
