// Cross-process Darwin notifications over abstract-namespace datagram sockets.
#include "darwin/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "device/paths.h"
#include "dispatch/dispatch.h"

namespace darwin {
namespace {

// Carries notification names between processes and runs the handlers registered for them. The
// first accepted addObserver creates the one Receiver, which binds a socket, writes its token to
// the registry folder and starts a thread; post reads the tokens found there and sends each peer a
// datagram holding the bare name. Local posts and received names both end in deliver on the main
// queue, which looks up handlers in a table guarded by handlersLock.
constexpr std::string_view kRegistry = "/var/run/notifyd";

// The socket address of a listening process: unique per process on this machine.
sockaddr_un addressOf(const std::string& token, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = "vitreo-notify/" + token;
  // Writing from the second byte leaves a leading zero, which puts the name in the abstract
  // namespace. Every byte within the length counts there, so the length stops at the text: token
  // "41-9" gives 18 name bytes and a length of 2 + 1 + 18 = 21.
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof(address.sun_path) - 2));
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                  std::min(name.size(), sizeof(address.sun_path) - 2));
  return address;
}

void deliver(const std::string& name);

// This process's receiver: one socket, one thread that forwards names to the main queue.
class Receiver {
 public:
  Receiver() {
    token_ = std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this));
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t length;
    sockaddr_un address = addressOf(token_, length);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    registration_ = device::hostPath(std::string(kRegistry) + "/" + std::to_string(::getpid()));
    std::error_code error;
    std::filesystem::create_directories(registration_.parent_path(), error);
    // Written after the bind, so a peer that reads the token finds a bound socket; datagrams that
    // arrive before the thread starts wait in its queue.
    std::ofstream(registration_) << token_;
    thread_ = std::thread([this] { receive(); });
  }
  ~Receiver() {
    if (thread_.joinable()) {
      // Set before the wake-up datagram, because receive() tests it only once recv returns.
      stopping_ = true;
      send(token_, "");  // wakes the thread
      thread_.join();
    }
    std::error_code error;
    if (!registration_.empty()) std::filesystem::remove(registration_, error);
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& token() const { return token_; }

  // Sends one datagram; false when nobody listens there any more.
  static bool send(const std::string& token, std::string_view name) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Failing to open a socket here says nothing about the peer, so its registration is kept.
    if (fd < 0) return true;
    socklen_t length;
    sockaddr_un address = addressOf(token, length);
    ssize_t sent = ::sendto(fd, name.data(), name.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(fd);
    return sent >= 0 || (error != ECONNREFUSED && error != ENOENT);
  }

 private:
  void receive() {
    // The spare byte exposes overlong datagrams: recv cuts 300 bytes to 257, which exceeds
    // kMaxName and is dropped, while 256 passes.
    char buffer[kMaxName + 1];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (stopping_) return;
      if (n <= 0 || static_cast<size_t>(n) > kMaxName) continue;
      std::string name(buffer, static_cast<size_t>(n));
      dispatch_async(dispatch_get_main_queue(), [name] { deliver(name); });
    }
  }

  std::string token_;
  int fd_ = -1;
  std::filesystem::path registration_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

std::mutex handlersLock;
std::multimap<std::string, Handler>& handlers() {
  // Never freed, so the table outlasts static destruction at exit.
  static auto* table = new std::multimap<std::string, Handler>();
  return *table;
}

Receiver& receiver() {
  static Receiver r;
  return r;
}

void deliver(const std::string& name) {
  std::vector<Handler> matching;
  {
    // Handlers are copied out and run unlocked, so one may call addObserver without deadlocking on
    // this non-recursive mutex.
    std::lock_guard lock(handlersLock);
    auto [from, to] = handlers().equal_range(name);
    for (auto it = from; it != to; ++it) matching.push_back(it->second);
  }
  for (auto& handler : matching) handler(name);
}

}  // namespace

void addObserver(std::string name, Handler handler) {
  if (name.empty() || name.size() > kMaxName || !handler) return;
  receiver();  // this process now listens
  std::lock_guard lock(handlersLock);
  handlers().emplace(std::move(name), std::move(handler));
}

bool post(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  std::string text(name);
  dispatch_async(dispatch_get_main_queue(), [text] { deliver(text); });

  std::filesystem::path folder = device::hostPath(kRegistry);
  std::string self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    // This process's observers are served by the dispatch above; sending to itself would run them
    // twice.
    if (entry.path().filename() == self) continue;
    std::string token;
    // A file that holds no token yet is skipped, not removed.
    std::ifstream(entry.path()) >> token;
    // A process that has gone leaves its registration behind; the first post that finds it removes it.
    if (!token.empty() && !Receiver::send(token, name)) std::filesystem::remove(entry.path(), error);
  }
  return true;
}

}  // namespace darwin
