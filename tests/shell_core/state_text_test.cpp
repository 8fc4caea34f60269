// The state column's texts as a table: the core's run state, device state, message and
// the entry's policy in, the text and whether the row counts as connected out. No peer
// process: the states are written here.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell_core/state_text.h"

namespace shell {
namespace {

// Each row goes through stateText with an empty port map, so the first table covers only the four
// text inputs; port problems and the connection mode follow separately.
TEST(StateTextTest, Table) {
  struct Row {
    const char *run, *device, *msg, *policy, *text;
    bool notConnected;
  };
  // The policy matters for "stopped": " On_Demand" still counts as on demand despite its leading
  // space and capitals, while "whatever" gives the plain stopped text. For boxBadVersion a message
  // replaces the default text. The limit message keeps only its number, so 12 ends up in the
  // brackets, and without a number they stay empty. A device state without a text of its own, such
  // as "pending", falls back to the general error text.
  const std::vector<Row> rows = {
      {"starting", "ok", "", "keepalive", "连接中...", true},
      {"stopping", "ok", "", "keepalive", "停止中...", true},
      {"sleeping", "ok", "", "keepalive", "休眠中", true},
      {"stopped", "ok", "", " On_Demand", "等待打印", true},
      {"stopped", "ok", "", "whatever", "已停止", true},
      {"started", "boxDnsResolveFail", "", "keepalive", "连接盒子失败，DNS设置可能有问题", true},
      {"started", "connBrokerFail", "", "keepalive", "网络故障，请检查电脑网络", true},
      {"started", "connBoxFail", "", "keepalive", "连接盒子失败，可能已离线", true},
      {"started", "boxOfflineNotExist", "", "keepalive", "离线或账号错误", true},
      {"started", "boxAccountErr", "", "keepalive", "账号或密码错误", true},
      {"started", "boxPasswordErr", "", "keepalive", "账号或密码错误", true},
      {"started", "boxBanned", "", "keepalive", "该账号受限", true},
      {"started", "boxNonRemote", "", "keepalive", "该账号不支持云", true},
      {"started", "boxBadVersion", "", "keepalive", "客户端版本过低，请升级客户端", true},
      {"started", "boxBadVersion", "请升级到 2.0", "keepalive", "请升级到 2.0", true},
      {"started", "portCopyFail", "", "keepalive", "网络错误", true},
      {"started", "unknownErr", "boom", "keepalive", "错误: boom", true},
      {"started", "pending", "", "keepalive", "错误: ", true},
      {"started", "unknownErr", "超出允许连接数，当前 12 个", "keepalive",
       "错误: 已超出最大连接数(12)", true},
      {"started", "unknownErr", "超出允许连接数", "keepalive", "错误: 已超出最大连接数()", true},
      {"started", "ok", "", "keepalive", "已连接", false},
      {"started", "portInvalid", "", "on_demand", "已连接", false},
  };
  for (const auto& r : rows) {
    // Names the failing row by its inputs, since all rows share one assertion.
    SCOPED_TRACE(std::string(r.run) + " " + r.device + " " + r.msg);
    EXPECT_EQ(stateText(r.run, r.device, r.msg, r.policy, {}),
              (StateTextT{r.text, r.notConnected}));
  }
  // Port problems: invalid box ports and busy local ports, joined with ", ".
  std::map<std::string, core::StateT> ports = {{"127.8.8.1:28000@80", "ok"},
                                               {"127.8.8.1:631@6310", "portInvalid"},
                                               {"127.8.8.1:9100@9100", "portInUse"},
                                               {"127.8.8.1:9101@9101", "connBoxFail"}};
  // Only two of the four entries add text: portInvalid shows 6310, the part after the @, and
  // portInUse shows 9100. The row still counts as connected.
  EXPECT_EQ(stateText("started", "ok", "", "keepalive", ports),
            (StateTextT{"云盒端口无效:6310，请检查云盒端口配置, 端口被占用:9100", false}));
  // The third argument adds the P2P-disabled suffix, an empty mode reads as relayed, and a true
  // first argument gives "-" even though a mode is set.
  EXPECT_EQ(connModeText(false, "p2p", false), "P2P直连");
  EXPECT_EQ(connModeText(false, "lan", true), "局域网直连(已禁用P2P)");
  EXPECT_EQ(connModeText(false, "", false), "云服务转发");
  EXPECT_EQ(connModeText(true, "p2p", false), "-");
}

}  // namespace
}  // namespace shell
