#include "shell/desktop.h"

#include <QApplication>
#include <QIcon>

#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "shell/qt_dispatcher.h"
#include "shell/resources.h"
#include "shell/translation.h"
#include "shell_core/controller.h"

namespace shell {

int runDesktop(AgentCore& agent, const CommandLine& cl, int& argc, char** argv) {
  QApplication app(argc, argv);  // high-DPI scaling is always on in Qt 6
  QApplication::setApplicationName("agent");
  QApplication::setQuitOnLastWindowClosed(false);  // the tray keeps the agent alive
  installToolkitTranslation(&app);                 // 确定 / 是 / 否 on standard buttons
  initResources();
  QApplication::setWindowIcon(QIcon(":/icons/nordwick-agent-256.png"));

  QtDispatcher ui(&app);
  ControllerOptions opts;
  if (!cl.configPath.empty()) opts.configPath = cl.configPath;
  opts.update.restartArgs = restartArgs(cl);
  Controller controller(agent.registry(), ui, opts);

  int code = 0;
  {
    TForm1 window(controller, cl);
    if (window.startRefused()) return 0;
    Dialogs dialogs(&window);
    window.setDialogs(&dialogs);
    window.show();
    code = QApplication::exec();
    // The loop has ended: no closure may touch the window any more.
    ui.close();
  }
  return code;
}

}  // namespace shell
