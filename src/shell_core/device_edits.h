#pragma once
// The edits of the device list made in the dialogs (add, bulk add, account, remark,
// settings, delete) and by the control pipe (policy): each changes the entry found by
// id, saves the configuration, brings its row in line and restarts the device when it
// runs. The rules themselves (taken ids, address checks) are in edit_rules.
//
// Threads: UI thread, except setDevicePolicy (a pipe worker). Device stops and starts
// go to worker tasks.
#include <string>
#include <utility>
#include <vector>

#include "session/device_commands.h"
#include "shell_core/edit_rules.h"
#include "shell_core/orchestrator.h"
#include "shell_core/row_presenter.h"
#include "shell_core/shell_context.h"

namespace shell {

enum class AddOutcome { Added, Duplicate, NoAddress };

// A command-line edit of the list (the control pipe's add_device, set_device and
// remove_device): its result, and the device work to do after it off the UI thread.
struct CommandEdit {
  session::DeviceEditResult result;
  std::string stopId;       // stop this device first (empty: none)
  bool dropDirect = false;  // with its direct path
  std::string startId;      // then start this one (empty: none)
};

class DeviceEdits {
 public:
  DeviceEdits(ShellContext& ctx, Orchestrator& orch, RowPresenter& rows);

  // A new entry with a free address and web port; index is set to its row when added.
  // The "no address" outcome shows its message box.
  AddOutcome addNewServer(const std::string& deviceId, const std::string& deviceKey,
                          const std::string& policy, int* index = nullptr);
  // onAddServer: the id is lower-cased; the row is added, the device started when
  // start-all is on, the configuration saved.
  AddOutcome addServer(const std::string& deviceId, const std::string& deviceKey,
                       const std::string& policy);
  // onAddServerMulti with the parsed (id, password) pairs, added in their order with the
  // policy "keepalive"; one outcome per pair.
  std::vector<AddOutcome> addServersBulk(
      const std::vector<std::pair<std::string, std::string>>& idKeys);
  AddressCheckT checkNewLocalIp(const std::string& deviceId, const std::string& ip) const;
  // onEditAccount for the entry with id oldId. False when refused: the new id is another
  // entry's (ignoring case; the add dialog's notice has been shown) or the entry is gone.
  bool editAccount(const std::string& oldId, const std::string& deviceId,
                   const std::string& deviceKey, const std::string& policy);
  bool deleteDevice(const std::string& deviceId);
  void setRemark(const std::string& deviceId, const std::string& remark);
  // onDeviceSettings after "保存": false when refused (its message has been shown) or
  // the entry is gone.
  bool applyDeviceSettings(const std::string& deviceId, const std::string& localIp, int idleSec,
                           bool idleSecSet);
  // The control pipe's device commands, through the dialogs' rules (ids, addresses,
  // ports). UI thread; the returned device work goes to finishCommandEdit on a worker.
  CommandEdit addFromCommand(const session::DeviceChange& ch);
  CommandEdit setFromCommand(const session::DeviceChange& ch);
  CommandEdit removeFromCommand(const std::string& deviceId);
  // Stops and starts what the edit asks for; returns when the start has finished.
  // Not on the UI thread.
  void finishCommandEdit(const CommandEdit& edit);

  // The control pipe's policy change; see Controller::setDevicePolicy.
  bool setDevicePolicy(const std::string& deviceId, const std::string& policy, long long idleSec,
                       int& idleAfter, net::Error& saveErr);

 private:
  // The row of the device, for a write on the UI thread (-1: none, or no display).
  int rowOf(const std::string& deviceId) const;
  bool running(const std::string& deviceId) const;

  ShellContext& ctx_;
  Orchestrator& orch_;
  RowPresenter& rows_;
};

}  // namespace shell
