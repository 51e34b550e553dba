// Darwin notifications: names posted across the processes of one device.
//
// A post reaches every observer of the name in this process and in every other live process of the same
// device root, and each handler runs on its own process's main queue. Processes find each other through a
// registration folder inside the device root ("/var/run/notifyd/"), one file per listening process, and talk
// over Unix datagram sockets in the abstract namespace, so processes of another device root are never
// reached. Names are at most kMaxName bytes; longer names are refused. Callable from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace darwin {

inline constexpr size_t kMaxName = 256;
using Handler = std::function<void(const std::string& name)>;

// Starts delivering `name` to `handler` on this process's main queue. Observers stay for the life of the
// process.
void addObserver(std::string name, Handler handler);

// Sends `name` to the observers of every process of the device. Returns once the name has been queued in
// every peer's socket and on this process's main queue. False when the name is refused.
bool post(std::string_view name);

}  // namespace darwin
