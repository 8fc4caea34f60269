#include "core/copy_polled.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "support/logger.h"

namespace core {

namespace {

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    return rc != 0;  // a failed poll reads as readable: the read then tells what is wrong
  }
}

struct Direction {
  const CopyDirection& d;
  std::unique_ptr<net::ReadWait> wait;
  size_t size = kCopyBufferStart;  // grows across bursts, as the reads fill it
  std::thread worker;              // while a burst runs
  std::atomic<bool> burstOver{false};
  bool untilEnd = false;  // the burst reads on however long it has to wait
  // Written by the burst, read by the poller after the join.
  bool endedInBurst = false;
  net::Error err;
  // The poller's view.
  bool ended = false;

  bool running() const { return worker.joinable(); }
};

// Copies while the source has data ready (or, untilEnd, until the direction ends); the
// buffer lives only as long as the burst. Runs on the direction's own thread.
void burst(Direction& s) {
  auto end = [&s](const net::Error& e) {
    s.err = s.d.onEnd(e);
    s.endedInBurst = true;
  };
  auto buf = std::make_unique_for_overwrite<char[]>(s.size);
  for (;;) {
    net::IoResult r = s.d.from.read(buf.get(), s.size);
    if (r.n > 0) {
      countFlow(s.d.flow, s.d.upstream, r.n);
      if (net::Error err = writePiece(s.d.to.write(buf.get(), r.n), r.n)) {
        buf.reset();
        return end(err);
      }
    }
    if (r.err) {
      buf.reset();
      return end(readEnd(r.err));
    }
    if (r.n == s.size && s.size < kCopyBuffer) {
      s.size *= 2;
      buf = std::make_unique_for_overwrite<char[]>(s.size);
    }
    if (!s.untilEnd && !s.d.from.readBuffered() && !readableNow(s.wait->fd())) return;
  }
}

}  // namespace

PolledCopyResult copyPolled(const CopyDirection& up, const CopyDirection& down,
                            net::Conn& remote, const std::atomic<uint64_t>& downBytes,
                            std::chrono::milliseconds remoteEndIdle) {
  PolledCopyResult res;
  Direction u{up, up.from.readWait()};
  Direction w{down, down.from.readWait()};
  if (!u.wait || !w.wait) return res;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return res;
  res.ran = true;
  up.from.setReadDeadline(net::kNoDeadline);
  down.from.setReadDeadline(net::kNoDeadline);

  auto start = [wake](Direction& s) {
    s.burstOver.store(false);
    try {
      s.worker = std::thread([&s, wake] {
        burst(s);
        s.burstOver.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof(one));
      });
    } catch (const std::system_error& e) {
      // No thread to be had (a process limit): copy on this one, the other direction
      // waiting meanwhile.
      logx::print("copy: no thread for a burst, copying inline:", e.what());
      burst(s);
      s.ended = s.endedInBurst;
    }
  };
  auto reap = [](Direction& s, bool wait) {
    if (!s.running() || (!wait && !s.burstOver.load())) return;
    s.worker.join();
    s.ended = s.endedInBurst;
  };

  using Clock = std::chrono::steady_clock;
  uint64_t downSeen = downBytes.load();
  Clock::time_point downQuietSince = Clock::now();
  bool remoteClosed = false;
  Direction* const dirs[] = {&u, &w};
  for (;;) {
    for (Direction* s : dirs) reap(*s, false);
    if (u.ended && w.ended) break;
    for (Direction* s : dirs)
      if (!s->ended && !s->running() && s->d.from.readBuffered()) start(*s);

    pollfd fds[3];
    Direction* owner[3] = {};
    nfds_t n = 0;
    fds[n++] = {wake, POLLIN, 0};
    for (Direction* s : dirs)
      if (!s->ended && !s->running()) {
        owner[n] = s;
        fds[n++] = {s->wait->fd(), POLLIN, 0};
      }

    // Half-closed: a remote side that stays silent this long after the client's end is
    // not going to end it. Close it (the client then sees an orderly end, as nothing
    // failed).
    int timeoutMs = -1;
    if (u.ended && !u.err && !w.ended && !remoteClosed) {
      if (uint64_t now = downBytes.load(); now != downSeen) {
        downSeen = now;
        downQuietSince = Clock::now();
      }
      auto left = downQuietSince + remoteEndIdle - Clock::now();
      if (left <= Clock::duration::zero()) {
        logx::print("remote side did not end after the local end; closing it");
        remote.close();
        remoteClosed = true;
        continue;
      }
      timeoutMs = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

    int rc = ::poll(fds, n, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      // Cannot wait here (out of memory): each direction reads on its own thread to the
      // end, as a copy without polling does.
      logx::print("copy poll failed, copying with a thread per direction:", errno);
      for (Direction* s : dirs) {
        reap(*s, true);
        if (!s->ended) {
          s->untilEnd = true;
          start(*s);
        }
      }
      for (Direction* s : dirs) reap(*s, true);
      break;
    }
    if (fds[0].revents) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = ::read(wake, &v, sizeof(v));
    }
    for (nfds_t i = 1; i < n; ++i)
      if (fds[i].revents) start(*owner[i]);
  }
  ::close(wake);
  res.upErr = u.err;
  res.downErr = w.err;
  return res;
}

}  // namespace core
