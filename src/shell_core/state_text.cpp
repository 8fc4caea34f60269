#include "shell_core/state_text.h"

#include <cctype>

#include "config/agent_config.h"
#include "support/logger.h"
#include "support/sysutil.h"

namespace shell {

namespace st = core::state;

namespace {

// The first run of decimal digits, or empty.
std::string firstNumber(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  size_t j = i;
  while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
  // Without a digit both indices equal the size, so the result is an empty string.
  return s.substr(i, j - i);
}

}  // namespace

std::vector<std::string> portProblemTexts(const std::map<std::string, core::StateT>& ports) {
  std::vector<std::string> out;
  for (const auto& [key, s] : ports) {
    size_t at = key.rfind('@');
    if (at == std::string::npos) continue;
    if (s == st::kPortInvalid) {
      out.push_back(logx::format("云盒端口无效:%v，请检查云盒端口配置", {key.substr(at + 1)}));
    } else if (s == st::kPortInUse) {
      size_t colon = key.rfind(':', at);
      std::string local = colon == std::string::npos ? "" : key.substr(colon + 1, at - colon - 1);
      out.push_back(logx::format("端口被占用:%v", {local}));
    }
  }
  return out;
}

std::string rewriteErrorMessage(const std::string& msg) {
  if (msg.find("超出允许连接数") == std::string::npos) return msg;
  return "已超出最大连接数(" + firstNumber(msg) + ")";
}

StateTextT stateText(const core::StateT& run, const core::StateT& device, const std::string& msg,
                     const std::string& policy, const std::map<std::string, core::StateT>& ports) {
  // These four run states return before the device state is looked at, so an old device error
  // cannot show on a stopped device.
  if (run == st::kStarting) return {"连接中...", true};
  if (run == st::kStopping) return {"停止中...", true};
  if (run == st::kSleeping) return {"休眠中", true};
  if (run == st::kStopped) {
    bool onDemand = config::normalizePolicy(policy) == config::kPolicyOnDemand;
    return {onDemand ? "等待打印" : "已停止", true};
  }
  static const std::map<core::StateT, std::string> fixed = {
      {st::kBoxDnsResolveFail, "连接盒子失败，DNS设置可能有问题"},
      {st::kConnBrokerFail, "网络故障，请检查电脑网络"},
      {st::kConnBoxFail, "连接盒子失败，可能已离线"},
      {st::kBoxOfflineNotExist, "离线或账号错误"},
      {st::kBoxAccountErr, "账号或密码错误"},
      {st::kBoxPasswordErr, "账号或密码错误"},
      {st::kBoxBanned, "该账号受限"},
      {st::kBoxNonRemote, "该账号不支持云"},
      {st::kPortCopyFail, "网络错误"},
  };
  if (auto it = fixed.find(device); it != fixed.end()) return {it->second, true};
  // Kept out of the table because a non-empty message takes precedence over the fixed text here.
  if (device == st::kBoxBadVersion)
    return {msg.empty() ? "客户端版本过低，请升级客户端" : msg, true};
  // kPortInvalid passes together with kOk because the bad mapping is named from ports below; every
  // other state left over becomes the generic error.
  if (device != st::kOk && device != st::kPortInvalid)
    return {"错误: " + rewriteErrorMessage(msg), true};
  std::vector<std::string> problems = portProblemTexts(ports);
  if (problems.empty()) return {"已连接", false};
  std::string text;
  for (size_t i = 0; i < problems.size(); ++i) text += (i ? ", " : "") + problems[i];
  // Mapping problems replace the connected text, yet notConnected stays false.
  return {text, false};
}

std::string connModeText(bool notConnected, const std::string& proxyMode, bool disableP2P) {
  if (notConnected) return "-";
  std::string text = proxyMode == "p2p"   ? "P2P直连"
                     : proxyMode == "lan" ? "局域网直连"
                                          : "云服务转发";
  if (disableP2P) text += "(已禁用P2P)";
  return text;
}

std::string initialStateText(const std::string& policy) {
  return config::normalizePolicy(policy) == config::kPolicyOnDemand ? "等待打印" : "未连接";
}

RowT initialRow(const std::string& deviceId, const std::string& remark, const std::string& localIp,
                const std::string& policy) {
  return {deviceId, remark, localIp, "-", initialStateText(policy), "-", "-", "-", "-", "-", "-"};
}

std::string cloudVersionText(const std::string& version) {
  return version.empty() ? "-" : version;
}

std::string latencyText(int ms) { return ms > 0 ? logx::format("%dms", {ms}) : "-"; }

std::string periodFlowText(const core::DeviceInfoT& f) {
  std::string text = logx::format(
      "↑: %s ↓: %s", {support::FormatBytes(f.PeriodTx), support::FormatBytes(f.PeriodRx)});
  if (f.TxCompressed > 0) {
    // Compressed size as a share of the original: 250 of 1000 bytes gives 25.00%, so lower means
    // better compression. A zero original gives 0 instead of a division by zero.
    double ratio = f.TxUncompressed > 0 ? static_cast<double>(f.TxCompressed) * 100.0 /
                                              static_cast<double>(f.TxUncompressed)
                                        : 0.0;
    text += logx::format("\n(压缩率: %.2f%%)", {ratio});
  }
  return text;
}

std::string totalFlowText(const core::DeviceInfoT& f) {
  return logx::format("↑: %s ↓: %s",
                      {support::FormatBytes(f.TotalTx), support::FormatBytes(f.TotalRx)});
}

}  // namespace shell
