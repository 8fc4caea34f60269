#pragma once
// A pids cgroup of the test's own (cgroup v2 with the pids controller, or the v1 pids
// hierarchy): a process moved into it can have at most `max` tasks (threads count), so
// a test can make thread creation fail in a real process. Needs a writable cgroup file
// system (root in most containers); when there is none, ok() is false and why() says so.
#include <sys/types.h>

#include <string>

namespace testsupport {

class PidsLimit {
 public:
  PidsLimit();
  ~PidsLimit();  // moves its processes back to the parent group and removes itself
  PidsLimit(const PidsLimit&) = delete;
  PidsLimit& operator=(const PidsLimit&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& why() const { return why_; }

  // Moves the whole process (every thread) into the group.
  bool add(pid_t pid);
  // The most tasks the group may hold; -1 lifts the limit.
  bool setMax(long max);
  long current() const;  // tasks in the group now
  // The most tasks the group has held at once since it was made; -1 when the kernel
  // does not keep that figure (pids.peak, Linux 6.1 and later).
  long peak() const;

 private:
  std::string dir_;     // the group's folder
  std::string parent_;  // where its processes go back to
  std::string why_;
};

}  // namespace testsupport
