#pragma once
// The box probe of a device's first start: which services the box offers on which
// ports, how many USB printers it has, how much memory, and from that the entry's port
// map and whether its connections are compressed.
//
// Two halves: askBox makes the three requests of the box API (through the device's own
// web mapping, so it needs a started device) and only collects what came back;
// planPorts decides, without any I/O, what the entry becomes. The controller runs one
// after the other and writes the result back to the configuration.
#include <cstdint>
#include <string>

#include "box/box_api.h"
#include "config/agent_config.h"

namespace shell {

// The replies of one probe, errors included.
struct BoxProbe {
  box::VusbPortResult vusb;
  box::IppConfigResult ipp;
  box::DeviceOverview overview;
};

// Asks the box at addr ("127.8.8.3:28000": the device's web mapping). Failures are
// logged and left in the result. Blocks for up to three request time limits.
BoxProbe askBox(const std::string& addr);

// The USB-over-IP port, the IPP port and the first raw printing port of a box.
inline constexpr int kUsbIpPort = 17625;
inline constexpr int kIppPort = 631;
inline constexpr int kFirstRawPort = 9100;
// A new entry's raw ports (9100 up), and the most a box's printers are given.
inline constexpr int kDefaultRawPorts = 4;
inline constexpr int kMaxRawPorts = 16;
// Compression needs a box cloud of at least this version and more than this memory
// figure (the second number of the overview's "memery").
inline constexpr const char* kCompressVersion = "1.51";
inline constexpr int64_t kCompressMemory = 65536;

// What the probe makes of an entry.
struct PortPlan {
  config::ProxyInfoT entry;  // the entry with its port map, overview, memory and compression
  // The entry changed in a way worth saving (the USB-over-IP service is gone, or the
  // overview was read).
  bool changed = false;
};

// Decides the entry's port map, overview, memory figure and compression from the probe
// and the box cloud's version (as the broker reported it; empty when unknown):
// - the USB-over-IP mapping goes when the box answered that it has no such service;
// - the IPP mapping follows the box's IPP setting, and goes when it could not be read;
// - with an overview: one raw printing port per USB port from 9100 (the range up to
//   9115 is cleared first), the overview's "data" kept, and compression on only for a
//   memory figure above 65536 with a cloud of version 1.51 or later. The memory figure
//   is kept unless it is above 65536 on an older cloud.
// Pure: no I/O, no clock, no shared state.
PortPlan planPorts(const BoxProbe& probe, const std::string& cloudVersion,
                   config::ProxyInfoT entry);

}  // namespace shell
