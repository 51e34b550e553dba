// Renders written while the run goes on. The app in front puts its screen's pixels into a memory file the
// simulator made (it opens it by its /proc path), and a worker thread of the simulator encodes them and
// writes the render's file while the next lines run: encoding a frame takes longer than making it.
//
// The memory files are used again, at their size, for later renders. Writes happen one after another in the
// order the renders were made, so a file rendered twice ends as the later render. Whatever reads files on the
// host waits for the writes first (wait()), as does the end of a run, which reports a write that failed with
// the line of its render.
//
// Neither an app nor anything else that can open a memory file's path can take the simulator down with it:
// the worker seals a file against shrinking before it maps the file's pages (reading a page cut from under a
// mapping would end the process), and a file that is not the render's size then is a failed render. Renders
// go only into the output folder: each one's folder is opened beneath it when the render is made, and the
// worker writes through that descriptor, once the folder's path beneath the output folder still leads to it
// (a folder swapped for a link or moved away in between is a failed render, not a file somewhere else).
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/thread_safety.h"

namespace sim {

class RenderWriter {
 public:
  // Renders into `output` (a folder) and the folders beneath it.
  explicit RenderWriter(std::filesystem::path output) : output_(std::move(output)) {}
  RenderWriter(const RenderWriter&) = delete;
  RenderWriter& operator=(const RenderWriter&) = delete;
  ~RenderWriter();  // finishes every write

  // Where an app puts a render's pixels: a memory file of the simulator and the path that opens it.
  struct Target {
    int fd = -1;
    std::string path;
    int folder = -1;  // the render's folder, opened beneath the output folder by prepare()
    int shrink = 1;   // the render's shrink factor
    size_t held = 0;  // the bytes of the last render it held
    // The worker's view of its pages, kept from render to render of one size (mapping them afresh each time
    // cost the worker as much as a fifth of a frame's encoding); null until the first.
    const uint8_t* view = nullptr;
    size_t viewed = 0;
  };
  // A memory file for a render to `file` (PNG, or JPEG for ".jpg"; beneath the output folder) shrunk by
  // `shrink`, once `file`'s folder is known to take it; a failure, "cannot write FILE", when it is not.
  // One that held a render of the size the last render of that factor had, when there is one (its pages
  // written over), else a new one: a file held is sealed against shrinking, and the app sets the file to its
  // render's size. The renders of one factor have one size, as the device's screen keeps its size; one
  // smaller than the last of its factor could not shrink the file it was given, and would fail at its line.
  base::Expected<Target> prepare(const std::filesystem::path& file, int shrink);
  // The app has put `width` × `height` pixels into the target: encoded and written in the background (once
  // fewer than a few renders wait for the worker: until then this waits). `where` is the render's line, for
  // a late failure.
  void write(Target target, const std::filesystem::path& file, int width, int height, std::string where);
  // A target the app did not fill (or one the worker is done with): kept for a later render.
  void drop(Target& target);
  // Waits for every write so far: done, or the first that failed since the last wait ("cannot write FILE"),
  // once; failedLine() is then its render's line.
  base::Status wait();
  const std::string& failedLine() const { return reportedAt_; }

  // Called on the worker after each PNG render is written, with its rows as the app made them (the file
  // holds their colour, opaque). Set before the first render.
  using Written = std::function<void(const std::filesystem::path& file, std::span<const uint8_t> rows,
                                     int width, int height)>;
  void onWritten(Written written) { written_ = std::move(written); }

 private:
  struct Job {
    Target target;
    std::filesystem::path file;
    int width, height;
    std::string where;
  };
  void work();
  bool writeOne(Job& job);
  bool readable(Target& target, size_t size);  // seals and maps its pages; false when it is not `size` bytes
  int openFolder(const std::filesystem::path& file);  // file's folder beneath the output folder, or -1
  static void close(Target& target);                  // unmaps and closes it
  static void closeFolder(Target& target);

  Written written_;
  const std::filesystem::path output_;
  int outputFolder_ = -1;  // opened by the first prepare(), on the run's thread, and held to the end
  base::Mutex lock_;
  std::condition_variable changed_;
  std::deque<Job> jobs_ VITREO_GUARDED_BY(lock_);
  bool busy_ VITREO_GUARDED_BY(lock_) = false, ending_ VITREO_GUARDED_BY(lock_) = false;
  // The first failed write since the last wait(), and its line.
  std::string failure_ VITREO_GUARDED_BY(lock_), failedAt_ VITREO_GUARDED_BY(lock_);
  std::string reportedAt_;  // the line of the failure the last wait() reported: the run's thread only
  // Memory files done with, their pages kept: an app writing a frame into pages it had before spares the
  // kernel allocating and clearing them. A few, as many as renders are queued at once.
  std::vector<Target> spare_ VITREO_GUARDED_BY(lock_);
  std::map<int, size_t> sizes_
      VITREO_GUARDED_BY(lock_);                  // the bytes of the last render of each shrink factor
  std::thread worker_ VITREO_GUARDED_BY(lock_);  // started with the first write
};

}  // namespace sim
