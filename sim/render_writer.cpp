// Encoding and writing renders on a worker thread of the simulator.
#include "render_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "cg/codec.h"
#include "device/files.h"

namespace sim {

namespace {

// This caps the descriptors and pages kept between renders: with four spares already held, drop()
// closes a fifth target instead of keeping it.
constexpr size_t kSpareFiles = 4;

}  // namespace

RenderWriter::~RenderWriter() {
  {
    // The flag changes under the lock so that the worker cannot test its wait condition, miss the
    // change and then sleep through the notification.
    std::lock_guard guard(lock_);
    ending_ = true;
  }
  changed_.notify_all();
  // The worker returns only once the queue is empty, so joining it finishes the queued writes.
  // When nothing was ever written there is no thread to join. After this the spares can be closed
  // without the lock.
  if (worker_.joinable()) worker_.join();
  for (Job& job : jobs_) close(job.target);
  for (Target& spare : spare_) close(spare);
}

void RenderWriter::close(Target& target) {
  if (target.view) ::munmap(const_cast<uint8_t*>(target.view), target.viewed);
  target.view = nullptr;
  ::close(std::exchange(target.fd, -1));
}

std::optional<RenderWriter::Target> RenderWriter::prepare(const std::filesystem::path& file, int shrink,
                                                          std::string& error) {
  // What would refuse the file now: a folder that is missing or not writable, or a folder in its place. A
  // failure while writing (a full disk) is reported when the writes are waited for.
  std::error_code ignored;
  if (::access(file.parent_path().c_str(), W_OK | X_OK) != 0 ||
      std::filesystem::is_directory(file, ignored)) {
    error = "cannot write " + file.string();
    return std::nullopt;
  }
  {
    std::lock_guard guard(lock_);
    if (!spare_.empty()) {
      auto size = sizes_.find(shrink);
      // Prefers a spare whose last render had the byte count last seen for this shrink factor. If
      // factor 2 last gave 80,000 bytes, a spare with `held` at 80,000 is taken; without a match,
      // the most recently returned one is.
      auto same = size == sizes_.end() ? spare_.end()
                                       : std::find_if(spare_.begin(), spare_.end(), [&](const Target& t) {
                                           return t.held == size->second;
                                         });
      auto chosen = same != spare_.end() ? same : spare_.end() - 1;
      Target target = std::move(*chosen);
      // Target has no destructor, so erasing the entry closes nothing: the descriptor and the
      // mapping now belong to the returned target.
      spare_.erase(chosen);
      target.shrink = shrink;
      return target;
    }
  }
  Target target;
  target.shrink = shrink;
  target.fd = ::memfd_create("render", MFD_CLOEXEC);
  if (target.fd < 0) {
    error = "cannot write " + file.string() + ": no memory file for its pixels";
    return std::nullopt;
  }
  // The path names this process's id because another process opens it, and "/proc/self" would lead
  // there to that process's own descriptors. It works only while the descriptor stays open here.
  target.path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(target.fd);
  return target;
}

// Takes the lock itself, so it must be called without it. The caller's target is left with
// descriptor -1 either way, which makes a second drop do nothing.
void RenderWriter::drop(Target& target) {
  if (target.fd < 0) return;
  std::lock_guard guard(lock_);
  if (spare_.size() < kSpareFiles)
    spare_.push_back(std::exchange(target, {}));
  else
    close(target);
}

void RenderWriter::write(Target target, const std::filesystem::path& file, int width, int height,
                         std::string where) {
  {
    std::lock_guard guard(lock_);
    // The job holds the same descriptor as the caller's copy, so from here on the caller must
    // neither drop nor close its target.
    jobs_.push_back({target, file, width, height, std::move(where)});
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  }
  changed_.notify_all();
}

bool RenderWriter::wait(std::string& where, std::string& error) {
  std::unique_lock guard(lock_);
  // A job being written has already left the queue, so an empty queue alone would not mean its
  // file is finished; `busy_` covers that gap.
  changed_.wait(guard, [this] { return jobs_.empty() && !busy_; });
  if (failure_.empty()) return true;
  error = std::exchange(failure_, {});
  where = std::exchange(failedAt_, {});
  return false;
}

void RenderWriter::work() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return !jobs_.empty() || ending_; });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // Encoding runs unlocked so that the simulator can queue and prepare renders meanwhile, and
    // because writeOne() and drop() take this lock themselves.
    guard.unlock();
    bool written = writeOne(job);
    guard.lock();
    busy_ = false;
    if (!written && failure_.empty()) failure_ = "cannot write " + job.file.string(), failedAt_ = job.where;
    changed_.notify_all();
  }
}

bool RenderWriter::writeOne(Job& job) {
  // The app wrote the rows whole; anything else (a file of another size) is not a render. They are read
  // where they are, in the memory file's pages.
  Target& target = job.target;
  const size_t size = size_t(job.width) * size_t(job.height) * 4;
  const off_t length = ::lseek(target.fd, 0, SEEK_END);
  // Recorded before the size check, so that even a refused file goes back among the spares under
  // its real size.
  target.held = length > 0 ? size_t(length) : 0;
  if (length != off_t(size)) {
    drop(target);
    return false;
  }
  if (target.view && target.viewed != size) {
    ::munmap(const_cast<uint8_t*>(target.view), target.viewed);
    target.view = nullptr;
  }
  if (!target.view) {
    // A shared mapping shows what the app later writes into the same file, which is what lets the
    // view be kept for the next render of this size.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, target.fd, 0);
    if (mapped == MAP_FAILED) {
      drop(target);
      return false;
    }
    target.view = static_cast<const uint8_t*>(mapped), target.viewed = size;
  }
  {
    std::lock_guard guard(lock_);
    sizes_[target.shrink] = size;
  }
  const std::span<const uint8_t> rows(target.view, size);
  const bool jpeg = job.file.extension() == ".jpg";
  bool written = false;
  if (jpeg) {
    cg::Bitmap pixels = cg::Bitmap::uninitialised(job.width, job.height);
    std::memcpy(pixels.pixels.data(), rows.data(), size);
    written = device::writeFileAtomically(job.file, cg::codec::encodeJpeg(pixels, 88));
  } else {
    written = cg::codec::writePng(job.file, rows, job.width, job.height, true);
    // The callback runs before the target is dropped, because a later render may overwrite these
    // rows: it must copy what it wants to keep. It must not call wait(), since `busy_` stays true
    // until it returns.
    if (written && written_) written_(job.file, rows, job.width, job.height);
  }
  drop(target);
  return written;
}

}  // namespace sim
