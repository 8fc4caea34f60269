#pragma once
// The configuration record in memory: one owner, one lock. The shell's UI thread, its
// workers and the control pipe's handlers all read and change the device entries through
// this class, so no caller holds a lock of its own around the record.
//
// Entries are found by their device id. The methods that change an entry apply the
// change and save the whole record before they return (the file always matches what
// the caller saw succeed); add and remove change the record only, so that a bulk add is
// saved once, and the caller saves after them.
//
// Every method may run on any thread. The lock is held only while the record is read,
// changed or written to the file; the functions given to update run under it and must not
// call back into the list. A save is refused while the file on disk is one the last load
// could not use (see ConfigLoad::fileKept), so a file holding the user's devices in a form
// this build could not read is never replaced by an empty list.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "config/agent_config.h"
#include "net/error.h"

namespace config {

class DeviceList {
 public:
  // path: the configuration file (absolute, or relative to the working folder).
  explicit DeviceList(std::string path);
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  const std::string& path() const { return path_; }

  // Loads the file. On success the record is replaced by the file's, with normalised
  // policies (normalizeConfigPolicies), and the returned cfg is a copy of it; otherwise
  // the record keeps what it had and the reason is logged.
  ConfigLoad load();

  // A copy of the whole record.
  AgentConfigT snapshot() const;
  // Number of entries.
  size_t size() const;
  // The entry with exactly this id (compared byte for byte).
  std::optional<ProxyInfoT> find(const std::string& deviceId) const;
  // The entry at a position of the list (the window's row); nothing when out of range.
  std::optional<ProxyInfoT> at(int index) const;
  // Position of the entry with this id, or -1.
  int indexOf(const std::string& deviceId) const;
  // The record's "warnOffline" switch.
  bool warnOffline() const;

  // What update did. found: an entry had the id (nothing else is set otherwise); entry:
  // the entry as it is now (after a revert, as it was before).
  struct Updated {
    bool found = false;
    ProxyInfoT entry;
    net::Error saveErr;
  };
  // What update does when the save fails: keep the change in memory (it goes to the file
  // with the next save), or put the entry back as it was (the caller reports the failure
  // and the record stays what the file holds).
  enum class OnSaveError { Keep, Revert };
  // Applies apply to the entry with this id, then saves the record.
  Updated update(const std::string& deviceId, const std::function<void(ProxyInfoT&)>& apply,
                 OnSaveError onSaveError = OnSaveError::Keep);
  // Applies apply to the record's own fields (autoStart, warnOffline), then saves it.
  net::Error updateRecord(const std::function<void(AgentConfigT&)>& apply);

  // Appends an entry; its position, or -1 when an entry has its id already (nothing is
  // added then). Not saved.
  int add(ProxyInfoT entry);
  // Removes the entry with this id; the position it had, or -1 when there was none.
  // Not saved.
  int remove(const std::string& deviceId);

  // Writes the record to the file (saveConfig); every failure is logged.
  net::Error save();

 private:
  ProxyInfoT* findLocked(const std::string& deviceId);
  net::Error saveLocked();

  const std::string path_;
  mutable std::mutex mu_;
  AgentConfigT record_;    // under mu_
  bool fileKept_ = false;  // under mu_: the last load could not use the file
};

}  // namespace config
