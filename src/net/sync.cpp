/*
 * Supplies the real wall clock as one shared object, built on first use, that reads system_clock.
 */
#include "net/sync.h"

namespace net {

namespace {
class SystemWallClock : public WallClock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

WallClock& WallClock::system() {
  static SystemWallClock clock;
  return clock;
}

}  // namespace net
