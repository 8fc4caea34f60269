/*
 * Registers the icons from a function outside any namespace, as Q_INIT_RESOURCE requires.
 */
#include "shell/resources.h"

#include <QtGlobal>

static void initShellResources() { Q_INIT_RESOURCE(shell); }

namespace shell {
void initResources() { initShellResources(); }
}  // namespace shell
