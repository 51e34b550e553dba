// Darwin notifications over abstract-namespace Unix datagram sockets, with one registration file per
// listening process inside the device root.
#include "darwin/notify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "device/paths.h"
#include "dispatch/dispatch.h"

namespace darwin {
namespace {

namespace fs = std::filesystem;

// The registration folder, under the device root.
constexpr const char* kRegistryFolder = "var/run/notifyd";
// Abstract socket addresses are this prefix and the registration's file name.
constexpr std::string_view kAddressPrefix = "vitreo.notifyd/";
// A datagram is kMagic, NUL, the poster's device root, NUL, the name.
constexpr std::string_view kMagic = "VTN1";
// Names waiting in the outbox for one peer whose socket is full; further names to it are dropped.
constexpr size_t kPendingLimit = 64;
constexpr size_t kDatagramLimit = kMagic.size() + 1 + 4096 + 1 + kMaxName;

bool isValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxName && name.find('\0') == std::string_view::npos;
}

// Registration names are "<pid>-<16 hex digits>": unique per process, never reused when a pid is.
bool isRegistrationName(std::string_view text) {
  size_t dash = text.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10 || text.size() != dash + 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok =
        i < dash ? (c >= '0' && c <= '9') : i == dash || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

std::string newRegistrationName() {
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}() ^ (uint64_t(::getpid()) << 32)};
  uint64_t nonce;
  {
    std::lock_guard guard(lock);
    nonce = random();
  }
  char text[48];
  std::snprintf(text, sizeof text, "%d-%016llx", int(::getpid()), static_cast<unsigned long long>(nonce));
  return text;
}

// The abstract address of a registration (sun_path starts with NUL; well under the 108-byte limit).
sockaddr_un addressOf(std::string_view registration, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = std::string(kAddressPrefix) + std::string(registration);
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

// The device root as every process spells it (symbolic links resolved, no trailing slash); empty when unset.
std::string currentRoot() {
  fs::path root = device::root();
  if (root.empty()) return {};
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(root, error);
  std::string text = (error ? root : resolved).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

void warn(const char* what, std::string_view detail, int error) {
  std::fprintf(stderr, "darwin notify: %s %.*s: %s\n", what, int(detail.size()), detail.data(),
               std::strerror(error));
}

// Wakes the worker thread that polls the eventfd `wake` (nothing when there is none).
void wakeUp(int wake) {
  if (wake < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof one);
}

// Under the owner's lock: marks it shut down and wakes its worker; gives the worker's thread, to be joined
// outside the lock.
std::thread stopWorker_locked(bool& shutDown, std::thread& worker, int wake) {
  shutDown = true;
  wakeUp(wake);
  return std::move(worker);
}

struct Observer {
  Token token;
  std::string name;
  Handler handler;
  std::atomic<bool> removed{false};
};

// This process's observers and its receiver. Lock order: receiveLock, then lock.
struct Centre {
  std::mutex lock;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Observer>>> byName;
  std::unordered_map<Token, std::shared_ptr<Observer>> byToken;
  std::unordered_set<std::string> queued;  // names whose delivery is on the main queue and has not started
  std::vector<std::string> delivered;      // since takeDelivered(), each once
  Token nextToken = 1;

  // The receiver, opened with the first observer; closed at exit.
  bool shutDown = false;
  int socket = -1;
  int wake = -1;  // an eventfd that tells the receiver thread to stop
  std::thread thread;
  std::string registration;    // our registration's file name, and the suffix of our address
  std::string registeredRoot;  // the root we are registered in; empty: none
  fs::path registrationFile;

  std::mutex receiveLock;  // one reader of the socket at a time (the thread or flushIncoming)
  std::vector<char> buffer = std::vector<char>(kDatagramLimit + 1);
};

void shutdown(Centre& c);

// Never destroyed, so that a post from a late thread at exit finds it; the guard closes the receiver at exit.
Centre& centre() {
  static auto* c = new Centre();
  static struct Guard {
    Centre* c;
    ~Guard() { shutdown(*c); }
  } guard{c};
  return *c;
}

void deliver(const std::string& name) {
  Centre& c = centre();
  std::vector<std::shared_ptr<Observer>> observers;
  {
    std::lock_guard guard(c.lock);
    c.queued.erase(name);  // a post from now on gets a delivery of its own
    if (auto it = c.byName.find(name); it != c.byName.end()) observers = it->second;
    if (std::find(c.delivered.begin(), c.delivered.end(), name) == c.delivered.end() &&
        c.delivered.size() < 16)
      c.delivered.push_back(name);
  }
  for (auto& observer : observers) {
    if (!observer->removed.load(std::memory_order_acquire)) observer->handler(name);
  }
}

// Queues a delivery of `name` on the main queue, unless one is queued already or nobody here observes it.
void scheduleDelivery(const std::string& name) {
  Centre& c = centre();
  {
    std::lock_guard guard(c.lock);
    auto it = c.byName.find(name);
    if (it == c.byName.end() || it->second.empty()) return;
    if (!c.queued.insert(name).second) return;
  }
  dispatch_async(dispatch_get_main_queue(), [name] { deliver(name); });
}

// Forwards every datagram now queued in the socket.
void receiveQueued(Centre& c) {
  std::lock_guard reading(c.receiveLock);
  int socket;
  std::string root;
  {
    std::lock_guard guard(c.lock);
    socket = c.socket;
    root = c.registeredRoot;
  }
  if (socket < 0) return;
  for (;;) {
    ssize_t size = ::recv(socket, c.buffer.data(), c.buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (size < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing more queued
    }
    if (size_t(size) > c.buffer.size()) continue;  // longer than any of ours
    std::string_view datagram(c.buffer.data(), size_t(size));
    if (datagram.substr(0, kMagic.size() + 1) != std::string(kMagic) + '\0') continue;
    datagram.remove_prefix(kMagic.size() + 1);
    size_t end = datagram.find('\0');
    if (end == std::string_view::npos) continue;
    // A poster of another root reaches us only in the moment after we moved our registration away from it.
    if (root.empty() || datagram.substr(0, end) != root) continue;
    std::string_view name = datagram.substr(end + 1);
    if (isValidName(name)) scheduleDelivery(std::string(name));
  }
}

void receiverThread(Centre& c, int socket, int wake) {
  for (;;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      warn("receiver stops:", "poll", errno);
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (fds[0].revents & POLLIN) receiveQueued(c);
  }
}

bool openReceiver_locked(Centre& c) {
  int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    warn("cannot open", "a socket", errno);
    return false;
  }
  std::string registration;
  for (int attempt = 0;; ++attempt) {
    registration = newRegistrationName();
    socklen_t length;
    sockaddr_un address = addressOf(registration, length);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), length) == 0) break;
    if (errno != EADDRINUSE || attempt == 3) {
      warn("cannot bind", registration, errno);
      ::close(socket);
      return false;
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    warn("cannot open", "an eventfd", errno);
    ::close(socket);
    return false;
  }
  try {
    c.thread = std::thread(receiverThread, std::ref(c), socket, wake);
  } catch (const std::system_error& error) {
    warn("cannot start the receiver thread:", error.what(), 0);
    ::close(wake);
    ::close(socket);
    return false;
  }
  c.socket = socket;
  c.wake = wake;
  c.registration = registration;
  return true;
}

// Registers this process in `root` (the socket must be bound already, so a poster never finds a registration
// with nobody behind it), removing its registration in any other root.
void moveRegistration_locked(Centre& c, const std::string& root) {
  std::error_code error;
  if (!c.registrationFile.empty()) fs::remove(c.registrationFile, error);
  c.registrationFile.clear();
  c.registeredRoot.clear();
  if (root.empty()) return;
  fs::path folder = fs::path(root) / kRegistryFolder;
  fs::create_directories(folder, error);
  fs::path file = folder / c.registration;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    warn("cannot register at", file.native(), errno);
    return;
  }
  ::close(fd);
  c.registrationFile = file;
  c.registeredRoot = root;
}

// Makes sure this process listens and is registered in the current root. `start`: open the receiver if it is
// not open yet (there are observers); otherwise only follow a change of root. Returns the current root.
std::string keepRegistered(bool start) {
  std::string root = currentRoot();
  Centre& c = centre();
  std::lock_guard guard(c.lock);
  if (c.shutDown) return root;
  if (c.socket < 0 && (!start || !openReceiver_locked(c))) return root;
  if (root != c.registeredRoot) moveRegistration_locked(c, root);
  return root;
}

void shutdown(Centre& c) {
  std::thread thread;
  {
    std::lock_guard guard(c.lock);
    if (c.shutDown) return;
    thread = stopWorker_locked(c.shutDown, c.thread, c.wake);
  }
  if (thread.joinable()) {
    // exit() from a handler that the receiver thread ran is impossible (handlers run on the main queue), but
    // a thread never joins itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::lock_guard reading(c.receiveLock);
  std::lock_guard guard(c.lock);
  if (c.socket >= 0) ::close(c.socket);
  if (c.wake >= 0) ::close(c.wake);
  c.socket = c.wake = -1;
  std::error_code error;
  if (!c.registrationFile.empty()) fs::remove(c.registrationFile, error);
  c.registrationFile.clear();
  c.registeredRoot.clear();
}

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
  std::mutex lock;
  std::unordered_map<std::string, Pending> byPeer;  // by the peer's registration file
  bool shutDown = false;
  int wake = -1;  // an eventfd: a new entry, or exit
  std::thread thread;
};

void stopOutbox(Outbox& o);

Outbox& outbox() {
  static auto* o = new Outbox();
  static struct Guard {
    Outbox* o;
    ~Guard() { stopOutbox(*o); }
  } guard{o};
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

void forget_locked(Outbox& o, std::unordered_map<std::string, Pending>::iterator it, bool gone) {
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
      std::lock_guard guard(o.lock);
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
      [[maybe_unused]] ssize_t read = ::read(o.wake, &count, sizeof count);
    }
  }
}

// Keeps `name` for a peer whose socket is full, folded into a waiting post of it. False when the peer has
// gone.
bool queue_locked(Outbox& o, const std::string& peer, const sockaddr_un& address, socklen_t length,
                  const std::string& prefix, std::string_view name) {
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
    std::lock_guard guard(o.lock);
    if (o.shutDown) return;
    thread = stopWorker_locked(o.shutDown, o.thread, o.wake);
  }
  if (thread.joinable()) thread.join();
  std::lock_guard guard(o.lock);
  while (!o.byPeer.empty()) forget_locked(o, o.byPeer.begin(), false);  // what still waits is not delivered
  if (o.wake >= 0) ::close(o.wake);
  o.wake = -1;
}

// Sends the name to every registered peer of `root` but `self`, without waiting for any: a peer whose socket
// is full gets it through the outbox. Removes the registrations of the gone.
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
    std::lock_guard guard(o.lock);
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

}  // namespace

Token addObserver(std::string name, Handler handler) {
  if (!isValidName(name) || !handler) return kNoToken;
  Centre& c = centre();
  Token token;
  {
    std::lock_guard guard(c.lock);
    token = c.nextToken++;
    auto observer = std::make_shared<Observer>();
    observer->token = token;
    observer->name = name;
    observer->handler = std::move(handler);
    c.byName[std::move(name)].push_back(observer);
    c.byToken.emplace(token, std::move(observer));
  }
  keepRegistered(true);
  return token;
}

void removeObserver(Token token) {
  Centre& c = centre();
  std::shared_ptr<Observer> removed;  // released after the lock: its handler's captures may run any code
  std::lock_guard guard(c.lock);
  auto it = c.byToken.find(token);
  if (it == c.byToken.end()) return;
  removed = std::move(it->second);
  c.byToken.erase(it);
  removed->removed.store(true, std::memory_order_release);
  auto& list = c.byName[removed->name];
  std::erase(list, removed);
  if (list.empty()) c.byName.erase(removed->name);
}

bool post(std::string_view name) {
  if (!isValidName(name)) return false;
  std::string root = keepRegistered(false);
  std::string self;
  {
    Centre& c = centre();
    std::lock_guard guard(c.lock);
    if (c.registeredRoot == root) self = c.registration;
  }
  scheduleDelivery(std::string(name));
  if (!root.empty()) sendToPeers(root, name, self);
  return true;
}

void flushIncoming() {
  receiveQueued(centre());
}

size_t waitingToSend() {
  Outbox& o = outbox();
  std::lock_guard guard(o.lock);
  size_t names = 0;
  for (const auto& [peer, pending] : o.byPeer) names += pending.names.size();
  return names;
}

std::vector<std::string> takeDelivered() {
  Centre& c = centre();
  std::lock_guard guard(c.lock);
  return std::exchange(c.delivered, {});
}

}  // namespace darwin
