#include "shell/desktop.h"

#include <QApplication>
#include <QIcon>

#include "shell/dialogs.h"
#include "shell/main_window.h"
#include "shell/qt_dispatcher.h"
#include "shell/resources.h"
#include "shell/translation.h"
#include "shell_core/controller.h"
#include "shell_core/shell_app.h"

namespace shell {

int runDesktop(AgentCore& agent, const CommandLine& cl, int& argc, char** argv) {
  QApplication app(argc, argv);  // high-DPI scaling is always on in Qt 6
  QApplication::setApplicationName("agent");
  QApplication::setQuitOnLastWindowClosed(false);  // the tray keeps the agent alive
  // English when the user's language is (LANGUAGE, LC_ALL, LC_MESSAGES, LANG: en_*);
  // otherwise Chinese, with the toolkit's Chinese standard buttons (确定 / 是 / 否).
  if (!environmentWantsEnglish() || !installEnglish(&app)) installToolkitTranslation(&app);
  initResources();
  QApplication::setWindowIcon(QIcon(":/icons/nordwick-agent-256.png"));

  QtDispatcher ui(&app);
  TForm1* shown = nullptr;  // the window while it exists (a pipe "exit" closes it)
  ControllerOptions opts = controllerOptions(agent, cl);
  Controller controller(agent.registry(), ui, opts);
  attachDiagnosis(agent, controller);
  NetworkChangeLink netLink(agent, [&controller] { controller.networkChanged(); });
  // The start-up sequence: guard, session watcher and control pipe, hooks, configuration;
  // then the window, built from what was loaded; at its first show the update check
  // and start-all. A pipe "exit" is the window's exit.
  ShellApp shellApp(controller, cl);
  if (!shellApp.start([&shown] {
        if (shown) shown->exitApp();
      }))
    return 0;

  int code = 0;
  {
    TForm1 window(controller, cl, shellApp.windowStart());
    shown = &window;
    shellApp.attachWindow(window, shell::TForm1::loginEntryName());
    window.firstShown = [&shellApp](const std::function<void()>& ownSteps) {
      shellApp.startDevices(ownSteps);
    };
    Dialogs dialogs(&window);
    window.setDialogs(&dialogs);
    window.show();
    code = QApplication::exec();
    // The loop has ended: no closure may touch the window any more.
    ui.close();
    shown = nullptr;
  }
  return code;
}

}  // namespace shell
