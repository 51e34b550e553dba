// The sending side of the Darwin notifications: a post goes to every peer of the device at once, and what a
// peer's full socket cannot take waits in the outbox.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "transport.h"

namespace darwin {
namespace detail {
namespace {

namespace fs = std::filesystem;

// The outbox: deliveries that a peer's full socket could not take (the peer is stopped, hung or slow), sent
// by the outbox thread as that peer reads again. A post never waits for a peer; a peer that has gone is
// noticed at the next send to it and its registration removed.
struct Pending {
  std::string datagramPrefix;     // kMagic, NUL, the root, NUL
  int socket = -1;                // connected to the peer, so that poll tells when its socket has room again
  std::deque<std::string> names;  // in posting order, each once: a later post of a waiting name is folded in
  bool overflowed = false;
};

struct Outbox {
  base::Mutex lock;
  std::unordered_map<std::string, Pending> byPeer VITREO_GUARDED_BY(lock);  // by the peer's registration file
  bool shutDown VITREO_GUARDED_BY(lock) = false;
  int wake VITREO_GUARDED_BY(lock) = -1;  // an eventfd: a new entry, or exit
  std::thread thread VITREO_GUARDED_BY(lock);
};

void stopOutbox(Outbox& o);

Outbox& outbox() {
  static base::NeverDestroyed<Outbox> o;
  static struct Guard {
    Outbox* o;
    ~Guard() { stopOutbox(*o); }
  } guard{&*o};
  return *o;
}

enum class Sent { ok, full, gone, failed };

// One datagram, without waiting; `address` null on a connected socket.
Sent sendDatagram(int socket, std::string_view datagram, const sockaddr_un* address, socklen_t length) {
  ssize_t sent;
  do {
    sent = ::sendto(socket, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(address), address ? length : 0);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return Sent::ok;
  switch (errno) {
    case EAGAIN:
      return Sent::full;
    case ECONNREFUSED:  // nobody is bound there: the process has gone
    case ECONNRESET:
    case ENOTCONN:
    case ENOENT:
      return Sent::gone;
    default:
      return Sent::failed;
  }
}

// Sends what waits for one peer, in order, until its socket is full again. Gone: the peer has gone.
Sent flush_locked(const std::string& peer, Pending& pending) {
  while (!pending.names.empty()) {
    Sent sent = sendDatagram(pending.socket, pending.datagramPrefix + pending.names.front(), nullptr, 0);
    if (sent == Sent::full || sent == Sent::gone) return sent;
    if (sent == Sent::failed) warn("a peer missed", peer, errno);
    pending.names.pop_front();
  }
  return Sent::ok;
}

void forget_locked(Outbox& o, std::unordered_map<std::string, Pending>::iterator it, bool gone)
    VITREO_REQUIRES(o.lock) {
  if (gone) {
    std::error_code error;
    fs::remove(it->first, error);
  }
  ::close(it->second.socket);
  o.byPeer.erase(it);
}

void outboxThread(Outbox& o) {
  std::vector<pollfd> fds;
  for (;;) {
    {
      base::MutexLock guard(o.lock);
      if (o.shutDown) return;
      for (auto it = o.byPeer.begin(); it != o.byPeer.end();) {
        Sent sent = flush_locked(it->first, it->second);
        auto current = it++;
        if (sent != Sent::full) forget_locked(o, current, sent == Sent::gone);
      }
      fds.assign(1, {o.wake, POLLIN, 0});
      for (const auto& [peer, pending] : o.byPeer) fds.push_back({pending.socket, POLLOUT, 0});
    }
    // A peer's socket becomes writable when that peer reads, or when it closes (the next send says so).
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      warn("outbox stops:", "poll", errno);
      return;
    }
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t read = ::read(fds[0].fd, &count, sizeof count);
    }
  }
}

// Keeps `name` for a peer whose socket is full, folded into a waiting post of it. False when the peer has
// gone.
bool queue_locked(Outbox& o, const std::string& peer, const sockaddr_un& address, socklen_t length,
                  const std::string& prefix, std::string_view name) VITREO_REQUIRES(o.lock) {
  auto it = o.byPeer.find(peer);
  if (it == o.byPeer.end()) {
    if (o.shutDown) return true;
    if (o.wake < 0) {
      o.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (o.wake < 0) {
        warn("a peer missed", peer, errno);
        return true;
      }
    }
    if (!o.thread.joinable()) {
      try {
        o.thread = std::thread(outboxThread, std::ref(o));
      } catch (const std::system_error&) {
        warn("a peer missed", peer, EAGAIN);
        return true;
      }
    }
    int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
      warn("a peer missed", peer, errno);
      return true;
    }
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), length) < 0) {
      int error = errno;
      ::close(socket);
      if (error == ECONNREFUSED || error == ENOENT) return false;
      warn("a peer missed", peer, error);
      return true;
    }
    it = o.byPeer.emplace(peer, Pending{prefix, socket, {}, false}).first;
    wakeUp(o.wake);
  }
  Pending& pending = it->second;
  if (std::find(pending.names.begin(), pending.names.end(), name) != pending.names.end()) return true;
  if (pending.names.size() < kPendingLimit) {
    pending.names.emplace_back(name);
  } else if (!pending.overflowed) {
    pending.overflowed = true;
    warn("a peer that does not read misses posts:", peer, ENOBUFS);
  }
  return true;
}

void stopOutbox(Outbox& o) {
  std::thread thread;
  {
    base::MutexLock guard(o.lock);
    if (o.shutDown) return;
    thread = stopWorker_locked(o.shutDown, o.thread, o.wake);
  }
  if (thread.joinable()) thread.join();
  base::MutexLock guard(o.lock);
  while (!o.byPeer.empty()) forget_locked(o, o.byPeer.begin(), false);  // what still waits is not delivered
  if (o.wake >= 0) ::close(o.wake);
  o.wake = -1;
}

// Sends the name to every registered peer of `root` but `self`, without waiting for any: a peer whose socket
// is full gets it through the outbox. Removes the registrations of the gone.
}  // namespace

void sendToPeers(const std::string& root, std::string_view name, const std::string& self) {
  std::error_code error;
  fs::path folder = fs::path(root) / kRegistryFolder;
  std::vector<std::string> peers;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string registration = it->path().filename().string();
    if (registration != self && isRegistrationName(registration)) peers.push_back(std::move(registration));
  }
  if (peers.empty()) return;

  std::string prefix = std::string(kMagic) + '\0' + root + '\0';
  std::string datagram = prefix + std::string(name);
  int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    warn("cannot post", name, errno);
    return;
  }
  Outbox& o = outbox();
  for (const auto& registration : peers) {
    std::string peer = (folder / registration).string();
    socklen_t length;
    sockaddr_un address = addressOf(registration, length);
    base::MutexLock guard(o.lock);
    // Behind names still waiting for this peer, the name waits too (posts reach a peer in order).
    if (auto it = o.byPeer.find(peer); it != o.byPeer.end()) {
      Sent sent = flush_locked(peer, it->second);
      if (sent == Sent::full) {
        queue_locked(o, peer, address, length, prefix, name);
        continue;
      }
      forget_locked(o, it, sent == Sent::gone);
      if (sent == Sent::gone) continue;
    }
    Sent sent = sendDatagram(socket, datagram, &address, length);
    if (sent == Sent::full && queue_locked(o, peer, address, length, prefix, name)) continue;
    if (sent == Sent::full || sent == Sent::gone) {
      fs::remove(peer, error);
    } else if (sent == Sent::failed) {
      warn("a peer missed", registration, errno);
    }
  }
  ::close(socket);
}

}  // namespace detail

size_t waitingToSend() {
  detail::Outbox& o = detail::outbox();
  base::MutexLock guard(o.lock);
  size_t names = 0;
  for (const auto& [peer, pending] : o.byPeer) names += pending.names.size();
  return names;
}

}  // namespace darwin
