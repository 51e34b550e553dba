// Darwin notifications over abstract-namespace Unix datagram sockets, with one registration file per
// listening process inside the device root. This file is the receiving side (registration, the receiver
// thread, delivery on the main queue) and the entry points; outbox.cpp sends to the peers.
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
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/never_destroyed.h"
#include "base/thread_safety.h"
#include "device/paths.h"
#include "dispatch/dispatch.h"
#include "transport.h"

namespace darwin {
namespace {

namespace fs = std::filesystem;
using namespace detail;

bool isValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxName && name.find('\0') == std::string_view::npos;
}

std::string newRegistrationName() {
  static base::Mutex lock;
  static const uint64_t seed = std::random_device{}() ^ (uint64_t(::getpid()) << 32);
  static std::mt19937_64 random VITREO_GUARDED_BY(lock){seed};
  uint64_t nonce;
  {
    base::MutexLock guard(lock);
    nonce = random();
  }
  char text[48];
  std::snprintf(text, sizeof text, "%d-%016llx", int(::getpid()), static_cast<unsigned long long>(nonce));
  return text;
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

struct Observer {
  Token token;
  std::string name;
  Handler handler;
  std::atomic<bool> removed{false};
};

// This process's observers and its receiver. Lock order: receiveLock, then lock.
struct Centre {
  base::Mutex lock;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Observer>>> byName VITREO_GUARDED_BY(lock);
  std::unordered_map<Token, std::shared_ptr<Observer>> byToken VITREO_GUARDED_BY(lock);
  // Names whose delivery is on the main queue and has not started.
  std::unordered_set<std::string> queued VITREO_GUARDED_BY(lock);
  std::vector<std::string> delivered VITREO_GUARDED_BY(lock);  // since takeDelivered(), each once
  Token nextToken VITREO_GUARDED_BY(lock) = 1;

  // The receiver, opened with the first observer; closed at exit.
  bool shutDown VITREO_GUARDED_BY(lock) = false;
  int socket VITREO_GUARDED_BY(lock) = -1;
  int wake VITREO_GUARDED_BY(lock) = -1;  // an eventfd that tells the receiver thread to stop
  std::thread thread VITREO_GUARDED_BY(lock);
  // Our registration's file name, and the suffix of our address.
  std::string registration VITREO_GUARDED_BY(lock);
  std::string registeredRoot VITREO_GUARDED_BY(lock);  // the root we are registered in; empty: none
  fs::path registrationFile VITREO_GUARDED_BY(lock);

  base::Mutex receiveLock;  // one reader of the socket at a time (the thread or flushIncoming)
  std::vector<char> buffer VITREO_GUARDED_BY(receiveLock) = std::vector<char>(kDatagramLimit + 1);
};

void shutdown(Centre& c);

// Never destroyed, so that a post from a late thread at exit finds it; the guard closes the receiver at exit.
Centre& centre() {
  static base::NeverDestroyed<Centre> c;
  static struct Guard {
    Centre* c;
    ~Guard() { shutdown(*c); }
  } guard{&*c};
  return *c;
}

void deliver(const std::string& name) {
  Centre& c = centre();
  std::vector<std::shared_ptr<Observer>> observers;
  {
    base::MutexLock guard(c.lock);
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
    base::MutexLock guard(c.lock);
    auto it = c.byName.find(name);
    if (it == c.byName.end() || it->second.empty()) return;
    if (!c.queued.insert(name).second) return;
  }
  dispatch_async(dispatch_get_main_queue(), [name] { deliver(name); });
}

// Forwards every datagram now queued in the socket.
void receiveQueued(Centre& c) {
  base::MutexLock reading(c.receiveLock);
  int socket;
  std::string root;
  {
    base::MutexLock guard(c.lock);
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

bool openReceiver_locked(Centre& c) VITREO_REQUIRES(c.lock) {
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
void moveRegistration_locked(Centre& c, const std::string& root) VITREO_REQUIRES(c.lock) {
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
  base::MutexLock guard(c.lock);
  if (c.shutDown) return root;
  if (c.socket < 0 && (!start || !openReceiver_locked(c))) return root;
  if (root != c.registeredRoot) moveRegistration_locked(c, root);
  return root;
}

void shutdown(Centre& c) {
  std::thread thread;
  {
    base::MutexLock guard(c.lock);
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
  base::MutexLock reading(c.receiveLock);
  base::MutexLock guard(c.lock);
  if (c.socket >= 0) ::close(c.socket);
  if (c.wake >= 0) ::close(c.wake);
  c.socket = c.wake = -1;
  std::error_code error;
  if (!c.registrationFile.empty()) fs::remove(c.registrationFile, error);
  c.registrationFile.clear();
  c.registeredRoot.clear();
}

}  // namespace

Token addObserver(std::string name, Handler handler) {
  if (!isValidName(name) || !handler) return kNoToken;
  Centre& c = centre();
  Token token;
  {
    base::MutexLock guard(c.lock);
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
  base::MutexLock guard(c.lock);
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
    base::MutexLock guard(c.lock);
    if (c.registeredRoot == root) self = c.registration;
  }
  scheduleDelivery(std::string(name));
  if (!root.empty()) sendToPeers(root, name, self);
  return true;
}

void flushIncoming() {
  receiveQueued(centre());
}

std::vector<std::string> takeDelivered() {
  Centre& c = centre();
  base::MutexLock guard(c.lock);
  return std::exchange(c.delivered, {});
}

}  // namespace darwin
