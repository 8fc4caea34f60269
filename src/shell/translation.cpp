/*
 * Installs a translator only after its file has loaded; a failed load is logged with the folder
 * and changes nothing.
 */
#include "shell/translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "support/logger.h"

namespace shell {

QTranslator* installToolkitTranslation(QCoreApplication* app, const QString& dir) {
  QString folder = dir.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : dir;
  auto* t = new QTranslator(app);
  if (!t->load(QStringLiteral("qtbase_zh_CN"), folder)) {
    logx::print("toolkit translation qtbase_zh_CN not found in", folder.toStdString());
    // Already a child of app, so it would otherwise stay in memory as long as app does.
    delete t;
    return nullptr;
  }
  QCoreApplication::installTranslator(t);
  return t;
}

}  // namespace shell
