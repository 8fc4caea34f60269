#include "shell_core/box_probe.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "box/json_read.h"
#include "support/logger.h"
#include "support/sysutil.h"

namespace shell {

BoxProbe askBox(const std::string& addr) {
  BoxProbe p;
  p.vusb = box::GetVusbPort(addr);
  if (p.vusb.err) logx::print("operation.GetVusbPort ERR", p.vusb.err);
  p.ipp = box::GetIppConfig(addr);
  p.overview = box::GetDeviceOverview(addr);
  if (p.overview.err) logx::print("operation.GetDeviceOverview ERR", p.overview.err);
  return p;
}

PortPlan planPorts(const BoxProbe& probe, const std::string& cloudVersion,
                   config::ProxyInfoT entry) {
  PortPlan plan;
  config::ProxyInfoT& e = entry;
  if (!e.PortMap) e.PortMap.emplace();
  auto& pm = *e.PortMap;

  if (probe.vusb.port == 0 && !probe.vusb.err) {
    pm.erase(kUsbIpPort);
    plan.changed = true;
  }

  if (probe.ipp.enabled && !probe.ipp.err) {
    pm[kIppPort] = probe.ipp.port;
  } else {
    pm.erase(kIppPort);
  }

  const box::DeviceOverview& ov = probe.overview;
  if (!ov.err) {
    auto data = box::rawAt(ov.body, {"data"});
    e.OverviewJson = data ? std::string(*data) : std::string();
    // Merged into the map, never replacing it: only the raw ports a new entry is given
    // (9100 to 9103, each to itself) go when the box has fewer printers; a mapping
    // written by hand or on the command line stays, and a printer whose box port has a
    // local port already gets no second one.
    const int printers = static_cast<int>(ov.usb.size());
    for (int p = kFirstRawPort; p < kFirstRawPort + kDefaultRawPorts; ++p)
      if (p - kFirstRawPort >= printers && pm.count(p) && pm[p] == p) pm.erase(p);
    for (int i = 0; i < printers && i < kMaxRawPorts; ++i) {
      int p = kFirstRawPort + i;
      bool mapped = false;
      for (const auto& [local, box] : pm) mapped = mapped || box == p;
      if (!mapped && !pm.count(p)) pm[p] = p;
    }
    e.UseCompress = false;
    box::Json doc = box::parseOrNull(ov.body);
    std::string mem = box::readText(doc, {"data", "baseinfo", "memery"});
    size_t slash = mem.find('/');
    if (slash != std::string::npos) {
      std::string second = mem.substr(slash + 1);
      second = second.substr(0, second.find('/'));
      int64_t figure = box::parseDecimal(second).value_or(0);
      if (figure > kCompressMemory) {
        if (support::VersionCmp(cloudVersion, kCompressVersion) >= 0) {
          e.Mems = static_cast<int>(figure);
          e.UseCompress = true;
        }
      } else {
        e.Mems = static_cast<int>(figure);
      }
    }
    plan.changed = true;
  }
  plan.entry = std::move(entry);
  return plan;
}

}  // namespace shell
