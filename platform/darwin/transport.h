// What the two halves of the Darwin notifications share: the receiving side (notify.cpp: registration, the
// receiver thread, delivery) and the sending side (outbox.cpp: posts to the peers, the outbox for the full).
// The registry of listening processes, their socket addresses and the datagram's form live here.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "darwin/notify.h"

namespace darwin::detail {

// The registration folder, under the device root.
constexpr const char* kRegistryFolder = "var/run/notifyd";
// Abstract socket addresses are this prefix and the registration's file name.
constexpr std::string_view kAddressPrefix = "vitreo.notifyd/";
// A datagram is kMagic, NUL, the poster's device root, NUL, the name.
constexpr std::string_view kMagic = "VTN1";
// Names waiting in the outbox for one peer whose socket is full; further names to it are dropped.
constexpr size_t kPendingLimit = 64;
constexpr size_t kDatagramLimit = kMagic.size() + 1 + 4096 + 1 + kMaxName;

// Registration names are "<pid>-<16 hex digits>": unique per process, never reused when a pid is.
inline bool isRegistrationName(std::string_view text) {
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

// The abstract address of a registration (sun_path starts with NUL; well under the 108-byte limit).
inline sockaddr_un addressOf(std::string_view registration, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = std::string(kAddressPrefix) + std::string(registration);
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return address;
}

inline void warn(const char* what, std::string_view detail, int error) {
  std::fprintf(stderr, "darwin notify: %s %.*s: %s\n", what, int(detail.size()), detail.data(),
               std::strerror(error));
}

// Wakes the worker thread that polls the eventfd `wake` (nothing when there is none).
inline void wakeUp(int wake) {
  if (wake < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake, &one, sizeof one);
}

// Under the owner's lock: marks it shut down and wakes its worker; gives the worker's thread, to be joined
// outside the lock.
inline std::thread stopWorker_locked(bool& shutDown, std::thread& worker, int wake) {
  shutDown = true;
  wakeUp(wake);
  return std::move(worker);
}

// Sends the name to every registered peer of `root` but `self` (this process's registration), without
// waiting for any (outbox.cpp).
void sendToPeers(const std::string& root, std::string_view name, const std::string& self);

}  // namespace darwin::detail
