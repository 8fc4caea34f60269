// The device list: the record in memory with its file, found and changed by device id.
#include "config/device_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/agent_config.h"
#include "config_test_util.h"
#include "support/file_read.h"

namespace {

using config::AgentConfigT;
using config::DeviceList;
using config::ProxyInfoT;
using configtest::readFile;
using configtest::TempDir;
using configtest::writeFile;

ProxyInfoT entry(const std::string& id, const std::string& ip) {
  ProxyInfoT e;
  e.DeviceId = id;
  e.DeviceKey = "pw-" + id;
  e.ConnectPolicy = config::kPolicyKeepalive;
  e.LocalIp = ip;
  e.WebPort = 28000;
  return e;
}

// A file with the entries a, b and c, loaded into a list.
class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentConfigT cfg;
    cfg.ProxyList = {entry("a", "127.8.8.1"), entry("b", "127.8.8.2"), entry("c", "127.8.8.3")};
    ASSERT_FALSE(config::saveConfig(path_, cfg));
    ASSERT_TRUE(list_.load().ok);
  }
  // The record the file holds now.
  AgentConfigT onDisk() const {
    AgentConfigT cfg;
    EXPECT_TRUE(config::decodeConfig(readFile(path_), cfg));
    return cfg;
  }

  TempDir dir_;
  const std::string path_ = dir_.file(config::kConfigFileName);
  DeviceList list_{path_};
};

TEST_F(DeviceListTest, FindsEntriesByIdAndByPosition) {
  EXPECT_EQ(list_.size(), 3u);
  EXPECT_EQ(list_.indexOf("b"), 1);
  EXPECT_EQ(list_.indexOf("B"), -1);  // ids compare byte for byte
  ASSERT_TRUE(list_.find("c"));
  EXPECT_EQ(list_.find("c")->LocalIp, "127.8.8.3");
  EXPECT_FALSE(list_.find("zz"));
  for (int index : {-1, 3}) EXPECT_FALSE(list_.at(index)) << index;
  ASSERT_TRUE(list_.at(0));
  EXPECT_EQ(list_.at(0)->DeviceId, "a");
}

// update applies the change and saves: the file holds exactly what the list holds.
TEST_F(DeviceListTest, UpdateAppliesThenSaves) {
  auto r = list_.update("b", [](ProxyInfoT& e) { e.Remark = "second floor"; });
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.saveErr);
  EXPECT_EQ(r.entry.Remark, "second floor");
  EXPECT_EQ(readFile(path_), config::encodeConfig(list_.snapshot()));
  EXPECT_EQ((*onDisk().ProxyList)[1].Remark, "second floor");

  bool called = false;
  r = list_.update("zz", [&](ProxyInfoT&) { called = true; });
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(called);

  EXPECT_FALSE(list_.updateRecord([](AgentConfigT& c) { c.WarnOffline = true; }));
  EXPECT_TRUE(list_.warnOffline());
  EXPECT_TRUE(onDisk().WarnOffline);
}

// add and remove change the record only; the caller's save writes them.
TEST_F(DeviceListTest, AddRefusesATakenIdAndRemoveReportsThePosition) {
  const std::string before = readFile(path_);
  EXPECT_EQ(list_.add(entry("b", "127.8.8.9")), -1);
  EXPECT_EQ(list_.add(entry("d", "127.8.8.4")), 3);
  EXPECT_EQ(list_.remove("a"), 0);
  EXPECT_EQ(list_.remove("a"), -1);
  EXPECT_EQ(readFile(path_), before);
  EXPECT_FALSE(list_.save());
  AgentConfigT cfg = onDisk();
  ASSERT_TRUE(cfg.ProxyList);
  std::vector<std::string> ids;
  for (const auto& e : *cfg.ProxyList) ids.push_back(e.DeviceId);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "d"}));
}

// A file the load could not use is never written over, and a change that could not be
// saved is put back when the caller asks for that.
TEST_F(DeviceListTest, FileTheLoadCouldNotUseIsKept) {
  const std::string broken = R"({"proxyList": [{"deviceId": 5)";
  writeFile(path_, broken);
  config::ConfigLoad l = list_.load();
  EXPECT_FALSE(l.ok);
  EXPECT_TRUE(l.fileKept);
  EXPECT_EQ(list_.size(), 3u);  // the record keeps what it had

  struct Case {
    DeviceList::OnSaveError onSaveError;
    std::string remarkAfter;
  };
  for (const Case& c : {Case{DeviceList::OnSaveError::Keep, "changed"},
                        Case{DeviceList::OnSaveError::Revert, ""}}) {
    auto r = list_.update(
        "a", [](ProxyInfoT& e) { e.Remark = "changed"; }, c.onSaveError);
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.saveErr);
    EXPECT_EQ(r.entry.Remark, c.remarkAfter);
    EXPECT_EQ(list_.find("a")->Remark, c.remarkAfter);
    list_.update("a", [](ProxyInfoT& e) { e.Remark.clear(); });
  }
  EXPECT_TRUE(list_.save());
  EXPECT_EQ(readFile(path_), broken);

  // Once the file loads again, saves go through.
  AgentConfigT cfg;
  cfg.ProxyList = {entry("x", "127.8.8.7")};
  ASSERT_FALSE(config::saveConfig(path_, cfg));
  ASSERT_TRUE(list_.load().ok);
  EXPECT_FALSE(list_.update("x", [](ProxyInfoT& e) { e.Remark = "back"; }).saveErr);
  EXPECT_EQ((*onDisk().ProxyList)[0].Remark, "back");
}

// A configuration path that names no configuration file (a device, a FIFO nobody
// writes to, a file far over the size limit) is refused at once with a reason, and
// the next save does not write over it.
TEST_F(DeviceListTest, PathThatIsNoConfigurationFileIsRefusedAndLeftAlone) {
  const std::string fifo = dir_.file("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir_.file("zero.json");
  std::filesystem::create_symlink("/dev/zero", device);
  const std::string big = dir_.file("big.json");
  writeFile(big, "{}");
  std::filesystem::resize_file(big, support::kMaxInputFileBytes + 1);
  struct Case {
    std::string path;
    const char* why;
  };
  for (const Case& c : {Case{fifo, "not a regular file"}, Case{device, "not a regular file"},
                        Case{big, "larger than the limit"}}) {
    SCOPED_TRACE(c.path);
    DeviceList list{c.path};
    config::ConfigLoad l = list.load();
    EXPECT_FALSE(l.ok);
    EXPECT_TRUE(l.fileKept);
    EXPECT_NE(l.err.text.find(c.why), std::string::npos) << l.err.text;
    EXPECT_TRUE(list.save());  // refused: the path is left as it is
  }
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_TRUE(std::filesystem::is_symlink(device));
  EXPECT_EQ(std::filesystem::file_size(big), support::kMaxInputFileBytes + 1);
}

// The load normalises the policies, as every reader of the record expects.
TEST_F(DeviceListTest, LoadNormalisesPolicies) {
  writeFile(path_, R"({"proxyList": [{"deviceId": "p", "connectPolicy": " On_Demand "},
                                      {"deviceId": "q", "idleDisconnectSec": -4}]})");
  config::ConfigLoad l = list_.load();
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(list_.find("p")->ConnectPolicy, config::kPolicyOnDemand);
  EXPECT_EQ(list_.find("q")->ConnectPolicy, config::kPolicyKeepalive);
  EXPECT_EQ(list_.find("q")->IdleDisconnectSec, config::kDefaultIdleDisconnectSec);
  EXPECT_EQ(l.cfg, list_.snapshot());
}

// Writers and readers on several threads (run under ThreadSanitizer in CI): every update
// lands, and the file ends with the last state.
TEST_F(DeviceListTest, ConcurrentUpdatesAndReads) {
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  for (const std::string id : {"a", "b", "c"})
    threads.emplace_back([this, id] {
      for (int i = 0; i < kRounds; ++i) list_.update(id, [](ProxyInfoT& e) { ++e.Mems; });
    });
  threads.emplace_back([this] {
    for (int i = 0; i < kRounds; ++i) {
      AgentConfigT snap = list_.snapshot();
      EXPECT_EQ(snap.ProxyList->size(), 3u);
      EXPECT_GE(list_.indexOf("c"), 0);
    }
  });
  for (auto& t : threads) t.join();
  for (const std::string id : {"a", "b", "c"}) EXPECT_EQ(list_.find(id)->Mems, kRounds) << id;
  EXPECT_EQ(readFile(path_), config::encodeConfig(list_.snapshot()));
}

}  // namespace
