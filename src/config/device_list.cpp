/*
 * Keeps the configuration record behind one mutex and carries changes through to the file. Readers
 * take the lock, copy what they need and return the copy, so nothing they hold refers into the
 * record. update and updateRecord change the record and write it under a single lock; they use the
 * Locked helpers, which expect mu_ to be held already, because a std::mutex cannot be locked twice
 * by one thread. load sets the flag that decides whether saveLocked may write at all.
 */
#include "config/device_list.h"

#include <cstddef>
#include <utility>

#include "support/logger.h"

namespace config {

DeviceList::DeviceList(std::string path) : path_(std::move(path)) {}

ConfigLoad DeviceList::load() {
  // The file is read without the lock: a slow disk does not hold up the readers.
  ConfigLoad l = loadConfigFile(path_);
  if (l.ok) {
    // Done on the local copy before the lock is taken, so no reader sees the policies as they
    // stood in the file.
    normalizeConfigPolicies(l.cfg);
    std::lock_guard<std::mutex> lk(mu_);
    record_ = l.cfg;
    fileKept_ = false;
  } else {
    logx::print("loadConfig failed:", path_, l.err);
    // The record keeps what it had; a file that is there but could not be used is not
    // written over until it loads (a missing file may be created by the next save).
    std::lock_guard<std::mutex> lk(mu_);
    fileKept_ = l.fileKept;
  }
  return l;
}

AgentConfigT DeviceList::snapshot() const {
  std::lock_guard<std::mutex> lk(mu_);
  return record_;
}

size_t DeviceList::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return record_.ProxyList ? record_.ProxyList->size() : 0;
}

std::optional<ProxyInfoT> DeviceList::find(const std::string& deviceId) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (record_.ProxyList)
    for (const auto& e : *record_.ProxyList)
      if (e.DeviceId == deviceId) return e;
  return std::nullopt;
}

std::optional<ProxyInfoT> DeviceList::at(int index) const {
  std::lock_guard<std::mutex> lk(mu_);
  // The optional is tested first because size() below dereferences it.
  if (!record_.ProxyList || index < 0 || index >= static_cast<int>(record_.ProxyList->size()))
    return std::nullopt;
  return (*record_.ProxyList)[static_cast<size_t>(index)];
}

int DeviceList::indexOf(const std::string& deviceId) const {
  std::lock_guard<std::mutex> lk(mu_);
  if (!record_.ProxyList) return -1;
  const auto& list = *record_.ProxyList;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].DeviceId == deviceId) return static_cast<int>(i);
  return -1;
}

bool DeviceList::warnOffline() const {
  std::lock_guard<std::mutex> lk(mu_);
  return record_.WarnOffline;
}

// The caller must hold mu_. The pointer leads into the vector, so it is good only until the lock
// is released or an add or remove moves the elements.
ProxyInfoT* DeviceList::findLocked(const std::string& deviceId) {
  if (record_.ProxyList)
    for (auto& e : *record_.ProxyList)
      if (e.DeviceId == deviceId) return &e;
  return nullptr;
}

DeviceList::Updated DeviceList::update(const std::string& deviceId,
                                       const std::function<void(ProxyInfoT&)>& apply,
                                       OnSaveError onSaveError) {
  Updated out;
  std::lock_guard<std::mutex> lk(mu_);
  ProxyInfoT* e = findLocked(deviceId);
  if (!e) return out;
  out.found = true;
  // Copied before apply runs, since it is the only way back to the old values once the save has
  // failed. A save refused because of fileKept_ counts as failed too.
  ProxyInfoT before = *e;
  apply(*e);
  out.saveErr = saveLocked();
  if (out.saveErr && onSaveError == OnSaveError::Revert) *e = std::move(before);
  out.entry = *e;
  return out;
}

net::Error DeviceList::updateRecord(const std::function<void(AgentConfigT&)>& apply) {
  std::lock_guard<std::mutex> lk(mu_);
  // Unlike update, there is no way back here: after a failed save the change stays in memory.
  apply(record_);
  return saveLocked();
}

int DeviceList::add(ProxyInfoT entry) {
  std::lock_guard<std::mutex> lk(mu_);
  if (findLocked(entry.DeviceId)) return -1;
  if (!record_.ProxyList) record_.ProxyList.emplace();
  record_.ProxyList->push_back(std::move(entry));
  return static_cast<int>(record_.ProxyList->size()) - 1;
}

int DeviceList::remove(const std::string& deviceId) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!record_.ProxyList) return -1;
  auto& list = *record_.ProxyList;
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].DeviceId == deviceId) {
      // Later entries move down by one, so positions handed out earlier may no longer fit: after
      // removing position 1 of three, the old position 2 is 1.
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      return static_cast<int>(i);
    }
  return -1;
}

net::Error DeviceList::save() {
  std::lock_guard<std::mutex> lk(mu_);
  return saveLocked();
}

net::Error DeviceList::saveLocked() {
  net::Error e;
  if (fileKept_) {
    e = {net::ErrKind::Other, path_ + " could not be loaded; it is left as it is until it loads"};
  } else {
    e = saveConfig(path_, record_);
  }
  if (e) logx::print("saveConfig err", e);
  return e;
}

}  // namespace config
