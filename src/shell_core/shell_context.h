#pragma once
// What the pieces of the shell controller share (orchestration, row presentation, the
// latency rounds, the dialogs' edits): the registry, the UI hand-off, the device list,
// the options, the display and the worker tasks. The front (Controller) owns all of
// them and outlives every piece; the pieces hold this by reference.
#include <atomic>
#include <functional>
#include <string>

#include "config/device_list.h"
#include "core/registry.h"
#include "net/clock.h"
#include "net/sync.h"
#include "shell_core/controller_options.h"
#include "shell_core/handoff.h"
#include "shell_core/shell_view.h"

namespace shell {

struct ShellContext {
  ShellContext(core::Registry& r, UiDispatcher& u, config::DeviceList& d,
               const ControllerOptions& o, net::WallClock& c)
      : registry(r), ui(u), devices(d), opts(o), clock(c) {}
  ShellContext(const ShellContext&) = delete;
  ShellContext& operator=(const ShellContext&) = delete;

  core::Registry& registry;
  UiDispatcher& ui;
  config::DeviceList& devices;
  const ControllerOptions& opts;
  net::WallClock& clock;  // opts.clock, or the system's
  std::atomic<ShellView*> view{nullptr};
  net::TaskGroup workers;  // joined by the front before anything goes

  // The display, or null (headless). Its calls are made on the UI thread only.
  ShellView* display() const { return view.load(); }
  // Runs fn as a worker task joined when the controller goes.
  void spawn(std::function<void()> fn) { workers.spawn(std::move(fn)); }
  // A message box on the display, or a log line without one. UI thread.
  void showMessage(const std::string& title, const std::string& text, MsgIcon icon);
};

}  // namespace shell
