// Darwin notifications: names posted across the processes of one device, the transport under the Core
// Foundation Darwin notify centre.
//
//   darwin::addObserver("com.ondrel.vitreo-prefsreload", [](const std::string&) { reloadSettings(); });
//   darwin::post("com.ondrel.vitreo-prefsreload");   // in this process and every other one of the device
//
// A post reaches the observers of that name in this process and in every other live process of the same
// device root (device::root()), and never a process of another root. Handlers run on their own process's main
// queue, so they run when that process drains it (dispatch::main::drain, runUntil, run). A notification
// carries its name only; posts of one name in quick succession may be coalesced into one delivery (a post
// made while an earlier delivery of the same name is still queued is folded into it; one made once the
// handlers have started runs them again).
//
// Names are 1 to kMaxName bytes without NUL characters; other names are refused: post returns false and
// addObserver returns kNoToken, and nothing happens.
//
// How: a process with observers opens one Unix datagram socket in the Linux abstract namespace (an address
// unique to the process) with a receiver thread, and registers by a file in "<root>/var/run/notifyd/". A
// poster sends the name, with its device root, as one datagram to each registered peer; a receiver drops
// datagrams of another root. A post never waits for a peer: a peer whose socket is full (a stopped, hung or
// slow process) gets the name later from this process's outbox thread, once it reads again (a few dozen
// waiting names a peer at most, each once; more are dropped). A registration whose process has gone is
// removed by the first post, or the outbox, that finds it. A process that changes its device root moves its
// registration with it (at its next addObserver or post).
//
// Thread safety: every call may be made from any thread. No lock is held while a handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace darwin {

inline constexpr size_t kMaxName = 256;
using Handler = std::function<void(const std::string& name)>;
using Token = std::uint64_t;
inline constexpr Token kNoToken = 0;

// Starts delivering `name` to `handler`, on this process's main queue. Observers need never be removed.
Token addObserver(std::string name, Handler handler);

// Stops the deliveries to that observer; a delivery already running on another thread may still call it once.
// Removing from the main thread (from a handler too) takes effect at once. Unknown tokens are ignored.
void removeObserver(Token token);

// Posts `name` to every observer of it in this process and in the other processes of the device, without
// waiting for any peer. Returns once the name is queued, for this process on its main queue, and in every
// live peer's socket that has room (for one that has none, in this process's outbox to it); so when a peer
// that keeps up then calls flushIncoming() and drains its main queue, its handlers have run. False when the
// name is refused.
[[nodiscard]] bool post(std::string_view name);

// Moves every notification already queued in this process's socket onto its main queue, now. With post's
// guarantee this lets a host make delivery complete: post in one process, then flushIncoming() and
// dispatch::main::drain() in the other. (Without it, the receiver thread forwards them promptly anyway.)
void flushIncoming();

// What this process has in hand for the device's settling (the host's barrier after each step): the names
// waiting in its outbox for peers whose sockets were full, and the names it delivered to its observers since
// the last call (which the call clears), each once.
size_t waitingToSend();
std::vector<std::string> takeDelivered();

}  // namespace darwin
