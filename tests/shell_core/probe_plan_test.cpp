// The box probe's decision (planPorts) as a table: what the box answered and its cloud's
// version in, the entry's port map, overview, memory figure and compression out. No peer
// process: the replies are written here.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "shell_core/box_probe.h"

namespace shell {
namespace {

// Feeds hand-written probe results to planPorts and compares the resulting entry and its changed
// flag with expected values. The helpers build the two sides: overview() and failedOverview() make
// replies, before() makes the entry going in, and with() and overviewData() make what should come
// out. Every table row starts from a new before(), so rows do not affect each other; the last test
// starts from a default entry instead.
const net::Error kFailed{net::ErrKind::Refused, "connection refused"};

// An overview reply with the given memory text and USB port count.
box::DeviceOverview overview(const std::string& memery, size_t usbPorts) {
  box::DeviceOverview ov;
  ov.body = R"({"code":200,"msg":"","data":{"baseinfo":{"memery":")" + memery + R"("}}})";
  // Only the number of USB ports is set; the elements keep their default values.
  ov.usb.resize(usbPorts);
  return ov;
}
// Must stay the same text as the "data" object in overview(), since OverviewJson is compared as a
// string, spacing included.
std::string overviewData(const std::string& memery) {
  return R"({"baseinfo":{"memery":")" + memery + R"("}})";
}
box::DeviceOverview failedOverview() {
  box::DeviceOverview ov;
  ov.err = kFailed;
  return ov;
}

// The entry before the probe: a new entry's port map, and what an earlier probe learnt.
config::ProxyInfoT before() {
  config::ProxyInfoT e;
  e.DeviceId = "dev1";
  e.LocalIp = "127.8.8.1";
  e.WebPort = 28000;
  e.PortMap = std::map<int, int>{{17625, 17625}, {17979, 17979}, {631, 631},  {9100, 9100},
                                 {9101, 9101},   {9102, 9102},   {9103, 9103}};
  // 7 and "old" appear in no reply of the table, so finding them afterwards shows that the earlier
  // value was kept.
  e.Mems = 7;
  e.UseCompress = true;
  e.OverviewJson = "old";
  return e;
}

using Ports = std::map<int, int>;
const Ports kBase = {{17979, 17979}};  // never touched by the probe

// Works on a copy of m, so kBase stays as it is. The pairs in other are written last and win:
// with(kBase, {631}, {{631, 8631}}) maps 631 to 8631.
Ports with(Ports m, std::initializer_list<int> same, std::map<int, int> other = {}) {
  for (int p : same) m[p] = p;
  for (auto [k, v] : other) m[k] = v;
  return m;
}

TEST(ProbePlanTest, Table) {
  struct Case {
    const char* name;
    // The first part tells two zeros apart: port 0 with kFailed keeps the 17625 mapping, port 0
    // without an error removes it.
    BoxProbe probe;
    std::string cloud;
    Ports ports;
    // The figure is the part after the first slash, so "100/65536/x" gives 65536. Compression
    // needs more than 65536 and a cloud of at least 1.51; with enough memory but an older or
    // unknown cloud, the 7 stays.
    int mems;
    bool compress;
    std::optional<std::string> overviewJson;
    // Not the same as "the entry differs": in the first and third rows the 631 mapping disappears
    // and this is still false.
    bool changed;
  } cases[] = {
      {"nothing could be read: the IPP mapping goes, the rest stays",
       {{0, kFailed}, {false, 0, kFailed}, failedOverview()},
       "1.60",
       with(kBase, {17625, 9100, 9101, 9102, 9103}),
       7,
       true,
       "old",
       false},
      {"no USB-over-IP service, IPP on another port",
       {{0, {}}, {true, 8631, {}}, failedOverview()},
       "1.60",
       with(kBase, {9100, 9101, 9102, 9103}, {{631, 8631}}),
       7,
       true,
       "old",
       true},
      {"USB-over-IP service present, IPP off",
       {{17625, {}}, {false, 631, {}}, failedOverview()},
       "1.60",
       with(kBase, {17625, 9100, 9101, 9102, 9103}),
       7,
       true,
       "old",
       false},
      {"overview with two USB ports and a small memory",
       {{17625, {}}, {true, 631, {}}, overview("100/60000", 2)},
       "1.60",
       with(kBase, {17625, 631, 9100, 9101}),
       60000,
       false,
       overviewData("100/60000"),
       true},
      {"the memory limit itself is not enough for compression",
       {{17625, {}}, {true, 631, {}}, overview("100/65536/x", 1)},
       "1.60",
       with(kBase, {17625, 631, 9100}),
       65536,
       false,
       overviewData("100/65536/x"),
       true},
      {"large memory on a cloud of 1.51: compression",
       {{17625, {}}, {true, 631, {}}, overview("100/65537", 0)},
       "1.51",
       with(kBase, {17625, 631}),
       65537,
       true,
       overviewData("100/65537"),
       true},
      {"large memory on a cloud of v1.51.0.0: compression",
       {{17625, {}}, {true, 631, {}}, overview("1/131072/9", 4)},
       "v1.51.0.0",
       with(kBase, {17625, 631, 9100, 9101, 9102, 9103}),
       131072,
       true,
       overviewData("1/131072/9"),
       true},
      {"large memory on an older cloud: no compression, memory figure kept",
       {{17625, {}}, {true, 631, {}}, overview("100/131072", 1)},
       "1.50.9",
       with(kBase, {17625, 631, 9100}),
       7,
       false,
       overviewData("100/131072"),
       true},
      {"large memory, cloud version unknown",
       {{17625, {}}, {true, 631, {}}, overview("100/131072", 1)},
       "",
       with(kBase, {17625, 631, 9100}),
       7,
       false,
       overviewData("100/131072"),
       true},
      {"memory text without a slash: figure kept, compression off",
       {{17625, {}}, {true, 631, {}}, overview("131072", 16)},
       "1.60",
       with(kBase, {17625, 631, 9100, 9101, 9102, 9103, 9104, 9105, 9106, 9107, 9108, 9109, 9110,
                    9111, 9112, 9113, 9114, 9115}),
       7,
       false,
       overviewData("131072"),
       true},
      {"memory figure that is not a number counts as 0",
       {{17625, {}}, {true, 631, {}}, overview("a/b", 0)},
       "1.60",
       with(kBase, {17625, 631}),
       0,
       false,
       overviewData("a/b"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortPlan plan = planPorts(c.probe, c.cloud, before());
    // Checked before the map is dereferenced; a failure here ends the test, so later rows do not
    // run.
    ASSERT_TRUE(plan.entry.PortMap);
    EXPECT_EQ(*plan.entry.PortMap, c.ports);
    EXPECT_EQ(plan.entry.Mems, c.mems);
    EXPECT_EQ(plan.entry.UseCompress, c.compress);
    EXPECT_EQ(plan.entry.OverviewJson, c.overviewJson);
    EXPECT_EQ(plan.changed, c.changed);
    // The probe touches nothing else of the entry.
    config::ProxyInfoT rest = plan.entry, want = before();
    // The four fields checked above are levelled out, so the comparison below covers the remaining
    // ones. A further field written by planPorts would have to be added here.
    rest.PortMap = want.PortMap;
    rest.Mems = want.Mems;
    rest.UseCompress = want.UseCompress;
    rest.OverviewJson = want.OverviewJson;
    EXPECT_EQ(rest, want);
  }
}

// The box's printers are merged into the map: ports written by hand (another local
// port for a box port, raw ports beyond the four a new entry gets) stay whatever the box
// reports, a printer whose box port has a local port already gets no second one, and of
// the default raw ports only those beyond the box's printers go.
TEST(ProbePlanTest, HandWrittenPortsSurviveTheProbe) {
  const Ports hand = {{9200, 9100}, {9101, 9101}, {9104, 9104}, {9120, 9120}, {9300, 17979}};
  struct Case {
    size_t printers;
    Ports want;
  } cases[] = {
      {3, {{9200, 9100}, {9101, 9101}, {9102, 9102}, {9104, 9104}, {9120, 9120}, {9300, 17979}}},
      {0, {{9200, 9100}, {9104, 9104}, {9120, 9120}, {9300, 17979}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printers);
    config::ProxyInfoT e = before();
    e.PortMap = hand;
    BoxProbe probe{{0, kFailed}, {false, 0, kFailed}, overview("1/2", c.printers)};
    PortPlan plan = planPorts(probe, "1.60", e);
    ASSERT_TRUE(plan.entry.PortMap);
    EXPECT_EQ(*plan.entry.PortMap, c.want);
  }
}

// An overview without a "data" value keeps an empty overview; an entry without a port
// map gets one.
TEST(ProbePlanTest, OverviewWithoutDataAndEntryWithoutPortMap) {
  // The USB-over-IP service is found on 17625, yet the map is expected to be empty: finding it
  // does not add a mapping the entry lacked.
  BoxProbe probe{{17625, {}}, {false, 0, {}}, {}};
  probe.overview.body = R"({"code":200})";
  config::ProxyInfoT e;
  PortPlan plan = planPorts(probe, "1.60", e);
  // An empty string, not an empty optional: the overview was read but had nothing to keep.
  EXPECT_EQ(plan.entry.OverviewJson, std::optional<std::string>(""));
  ASSERT_TRUE(plan.entry.PortMap);
  EXPECT_TRUE(plan.entry.PortMap->empty());
  EXPECT_TRUE(plan.changed);
}

}  // namespace
}  // namespace shell
