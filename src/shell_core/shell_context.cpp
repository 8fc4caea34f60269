/*
 * Delivers a message through one read of the view pointer, so check and call agree.
 */
#include "shell_core/shell_context.h"

#include "support/logger.h"

namespace shell {

void ShellContext::showMessage(const std::string& title, const std::string& text, MsgIcon icon) {
  if (ShellView* v = display())
    v->showMessage(title, text, icon);
  else
    logx::print(title, text);
}

}  // namespace shell
