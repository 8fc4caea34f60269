#pragma once
// What the tray icon says about the devices as a whole: some are failing (the offline
// warning's rule: a started device whose box is offline or whose broker or box cannot be
// reached), none runs, or the devices run. Pure functions, tested by a table.
#include <string>
#include <vector>

#include "core/device.h"

namespace shell {

enum class TrayLevel { Running, Failing, Stopped };

struct DeviceRunT {
  core::StateT run;     // the registry's run state ("" for a device it does not know)
  core::StateT device;  // the device state
};

struct TrayStatusT {
  TrayLevel level = TrayLevel::Stopped;
  int failing = 0;  // started devices that the offline warning would report
  int running = 0;  // devices starting, started, sleeping or stopping
  int total = 0;
  bool operator==(const TrayStatusT&) const = default;
};

TrayStatusT trayStatus(const std::vector<DeviceRunT>& devices);

// The tray icon's tooltip: the caption, then one line on the devices.
std::string trayToolTip(const std::string& caption, const TrayStatusT& s);

}  // namespace shell
