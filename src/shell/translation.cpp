#include "shell/translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>
#include <vector>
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
    // Already a child of app, so it would otherwise stay in memory as long as app does.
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

namespace {

// Texts the window builds from a template and numbers, ids or other texts; each
// template's "%1".."%3" stand for those parts. A text that is no source text of its own is
// matched against these and made from the template's translation and the parts (each in
// the window's language in turn).
const char* const kTemplates[] = {
    QT_TRANSLATE_NOOP("shell", "云盒端口无效:%1，请检查云盒端口配置"),
    QT_TRANSLATE_NOOP("shell", "端口被占用:%1"),
    QT_TRANSLATE_NOOP("shell", "确定要删除 %1 吗?"),
    QT_TRANSLATE_NOOP("shell", "(压缩率: %1)"),
    QT_TRANSLATE_NOOP("shell", "%1 台设备连接失败"),
    QT_TRANSLATE_NOOP("shell", "%1 / %2 台设备运行中"),
    QT_TRANSLATE_NOOP("shell", "已添加 %1 个设备，跳过 %2 行："),
    QT_TRANSLATE_NOOP("shell", "已添加 %1 个设备"),
    QT_TRANSLATE_NOOP("shell", "第 %1 行 %2：%3"),
    QT_TRANSLATE_NOOP("shell", "错误: %1"),
    QT_TRANSLATE_NOOP("shell", "已超出最大连接数(%1)"),
    QT_TRANSLATE_NOOP("shell", "云盒 %1 掉线，请检查云盒网络连接"),
    QT_TRANSLATE_NOOP("shell", "端口占用，请检查是否有进程占用该端口：%1"),
    QT_TRANSLATE_NOOP("shell", "%1 已被使用，请切换另一个有效IP"),
    QT_TRANSLATE_NOOP("shell", "检测到新版本 %1，请通过系统的软件包管理器更新。"),
    QT_TRANSLATE_NOOP("shell", "无法打开日志目录：%1"),
    QT_TRANSLATE_NOOP("shell", "无法打开管理页面：%1"),
};

struct Template {
  const char* source;
  QRegularExpression match;
  std::vector<int> order;  // the placeholder number of each capture, in capture order
};

const std::vector<Template>& templates() {
  static const std::vector<Template> all = [] {
    std::vector<Template> out;
    static const QRegularExpression placeholder(QStringLiteral("%(\\d)"));
    for (const char* source : kTemplates) {
      const QString s = QString::fromUtf8(source);
      QString pattern = QStringLiteral("^");
      std::vector<int> order;
      qsizetype from = 0;
      for (auto it = placeholder.globalMatch(s); it.hasNext();) {
        QRegularExpressionMatch m = it.next();
        pattern += QRegularExpression::escape(s.mid(from, m.capturedStart() - from));
        pattern += QStringLiteral("(.+?)");
        order.push_back(m.captured(1).toInt());
        from = m.capturedEnd();
      }
      pattern += QRegularExpression::escape(s.mid(from)) + QStringLiteral("$");
      out.push_back({source,
                     QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption),
                     std::move(order)});
    }
    return out;
  }();
  return all;
}

QString translated(const QString& text);

// text joined from parts by sep, each part in the window's language; null when no part
// changed.
QString byParts(const QString& text, const QString& sep) {
  if (!text.contains(sep)) return {};
  QStringList parts = text.split(sep);
  bool changed = false;
  for (QString& p : parts) {
    QString t = translated(p);
    changed = changed || t != p;
    p = t;
  }
  return changed ? parts.join(sep) : QString();
}

QString translated(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  QString t = QCoreApplication::translate("shell", utf8.constData());
  if (t != text || text.isEmpty()) return t;
  // Lines one by one (a message of several lines, a cell with its compression ratio).
  if (QString lines = byParts(text, QStringLiteral("\n")); !lines.isNull()) return lines;
  for (const Template& tpl : templates()) {
    QRegularExpressionMatch m = tpl.match.match(text);
    if (!m.hasMatch()) continue;
    QString out = QCoreApplication::translate("shell", tpl.source);
    if (out == QString::fromUtf8(tpl.source)) return text;  // no translation installed
    for (size_t i = 0; i < tpl.order.size(); ++i)
      out.replace(QStringLiteral("%") + QString::number(tpl.order[i]),
                  translated(m.captured(static_cast<int>(i) + 1)));
    return out;
  }
  // A state cell lists its port problems with ", ".
  if (QString parts = byParts(text, QStringLiteral(", ")); !parts.isNull()) return parts;
  return text;
}

}  // namespace

QString tx(const std::string& source) { return translated(QString::fromStdString(source)); }

}  // namespace shell
