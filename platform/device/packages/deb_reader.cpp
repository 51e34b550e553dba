// A .deb through three libarchive readers in a row: the "ar" container, a member's decompression (as one
// raw stream, so the bytes it unpacks to can be counted and bounded here) and the tar inside.
#include "deb_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>

namespace device::deb {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxPath = 4096;

// Freeing a libarchive reader also closes it if it is still open, so an early return needs no
// cleanup of its own.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

std::string errorOf(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unreadable";
}

std::string mebibytes(uint64_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

// The current entry of one reader as the input of the next, counted against a bound and a deadline.
struct Pull {
  archive* from = nullptr;
  // The packed side of a Stream keeps the limit at UINT64_MAX and is bounded by the deadline
  // alone; the unpacked side gets the caller's bound.
  uint64_t total = 0, limit = UINT64_MAX;
  Clock::time_point deadline = Clock::time_point::max();
  // Once this leaves Fine it is not set back, so the cause is still there for problem() after
  // libarchive has given up.
  enum class State { Fine, TooBig, TooSlow, Failed } state = State::Fine;
  std::string why;
  // The block handed to libarchive points into this buffer and holds good only until the next pull
  // overwrites it.
  std::vector<char> buffer = std::vector<char>(size_t(64) << 10);
};

// Serves as libarchive's read callback and, called directly, as the step of drain(). A positive
// result is a block's length, 0 is the end of the entry, and -1 is a failure whose cause is left
// in the Pull.
la_ssize_t pull(archive*, void* data, const void** block) {
  auto& p = *static_cast<Pull*>(data);
  if (p.state != Pull::State::Fine) return -1;
  la_ssize_t n = archive_read_data(p.from, p.buffer.data(), p.buffer.size());
  if (n < 0) {
    p.state = Pull::State::Failed;
    p.why = errorOf(p.from);
    return -1;
  }
  p.total += uint64_t(n);
  // The block that crosses the limit is counted but not handed on. With a limit of 100000, a first
  // block of 65536 bytes passes and a full second one, making 131072, is refused; a total equal to
  // the limit passes.
  if (p.total > p.limit) {
    p.state = Pull::State::TooBig;
    return -1;
  }
  if (Clock::now() > p.deadline) {
    p.state = Pull::State::TooSlow;
    return -1;
  }
  *block = p.buffer.data();
  return n;
}

// Reads whatever is left of the pulled entry, so that a cut or damaged end shows.
bool drain(Pull& p) {
  const void* block = nullptr;
  la_ssize_t n;
  // The bytes are thrown away but still counted, so whatever follows the tar's end is held to the
  // same size limit and deadline.
  while ((n = pull(nullptr, &p, &block)) > 0) {
  }
  return n == 0;
}

// One compressed member ("data.tar.xz"): its decompression and the tar reader over it.
class Stream {
 public:
  // The compression a member's name says, as libarchive's filter code; -1 for a name a package does not use.
  static int filterOf(std::string_view suffix) {
    if (suffix.empty()) return ARCHIVE_FILTER_NONE;
    if (suffix == ".gz") return ARCHIVE_FILTER_GZIP;
    if (suffix == ".xz") return ARCHIVE_FILTER_XZ;
    if (suffix == ".zst") return ARCHIVE_FILTER_ZSTD;
    if (suffix == ".bz2") return ARCHIVE_FILTER_BZIP2;
    if (suffix == ".lzma") return ARCHIVE_FILTER_LZMA;
    return -1;
  }

  // Nothing is read until open(). `outer` must stand at this member's header and must not advance
  // while the Stream is in use, since its current entry is the input.
  Stream(archive* outer, std::string name, int filter, uint64_t limit, Clock::time_point deadline)
      : name_(std::move(name)), filter_(filter) {
    packed_.from = outer;
    packed_.deadline = deadline;
    unpacked_.limit = limit;
    unpacked_.deadline = deadline;
  }

  // Opens both readers.
  base::Expected<> open() {
    // Data is asked for from the far end: tar_ pulls through unpacked_ from unpack_, which pulls
    // through packed_ from the container's entry. libarchive keeps the addresses of both Pulls
    // from here on, so an open Stream must not be moved.
    unpack_.reset(archive_read_new());
    tar_.reset(archive_read_new());
    if (!unpack_ || !tar_) return fail("cannot be read: out of memory");
    switch (filter_) {
      case ARCHIVE_FILTER_GZIP:
        archive_read_support_filter_gzip(unpack_.get());
        break;
      case ARCHIVE_FILTER_XZ:
        archive_read_support_filter_xz(unpack_.get());
        break;
      case ARCHIVE_FILTER_ZSTD:
        archive_read_support_filter_zstd(unpack_.get());
        break;
      case ARCHIVE_FILTER_BZIP2:
        archive_read_support_filter_bzip2(unpack_.get());
        break;
      case ARCHIVE_FILTER_LZMA:
        archive_read_support_filter_lzma(unpack_.get());
        break;
      default:
        break;
    }
    // The raw format presents the decompressed bytes as a single entry, whatever they are; its
    // header has to be read before its data can be.
    archive_read_support_format_raw(unpack_.get());
    archive_entry* entry = nullptr;
    if (archive_read_open(unpack_.get(), &packed_, nullptr, pull, nullptr) != ARCHIVE_OK ||
        archive_read_next_header(unpack_.get(), &entry) != ARCHIVE_OK)
      return fail(problem(unpack_.get()));
    // Only the named compression is tried, but a stream of none passes as plain bytes: so check.
    if (archive_filter_code(unpack_.get(), 0) != filter_) return fail("is not compressed as its name says");
    // Set before tar_ is opened, because opening may already call pull to look at the start of the
    // stream.
    unpacked_.from = unpack_.get();
    archive_read_support_format_tar(tar_.get());
    if (archive_read_open(tar_.get(), &unpacked_, nullptr, pull, nullptr) != ARCHIVE_OK)
      return fail(problem(tar_.get()));
    return {};
  }

  archive* tar() { return tar_.get(); }

  // Why the tar reader stopped, naming the first cause: the container, the decompression, the bounds, the
  // tar.
  std::string problem(archive* failed) {
    // A failure spreads upwards: when packed_ stops, unpack_ fails as well and unpacked_ ends as
    // Failed with a message of its own. So packed_ is asked first, and the bounds of both before
    // the failure of unpacked_.
    if (packed_.state == Pull::State::Failed) return "is cut short or damaged (" + packed_.why + ")";
    if (unpacked_.state == Pull::State::TooBig || packed_.state == Pull::State::TooBig)
      return "unpacks to more than " + mebibytes(unpacked_.limit) + ", the most a package may hold";
    if (unpacked_.state == Pull::State::TooSlow || packed_.state == Pull::State::TooSlow)
      return "takes too long to unpack";
    if (unpacked_.state == Pull::State::Failed) return "cannot be decompressed (" + unpacked_.why + ")";
    // Before the first entry a tar error means the bytes are no tar at all; after one, it means a
    // tar that broke off or went bad.
    if (failed == tar_.get() && !entries_) return "is not a tar archive (" + errorOf(failed) + ")";
    return "is damaged (" + errorOf(failed) + ")";
  }

  // The next tar entry; null at the end.
  base::Expected<archive_entry*> next() {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(tar_.get(), &entry);
    if (status == ARCHIVE_EOF) {
      // What follows the tar's end must still decompress, and the member must be whole.
      if (!drain(unpacked_) || !drain(packed_)) return fail(problem(tar_.get()));
      return nullptr;
    }
    // ARCHIVE_WARN still delivers a usable entry; the codes below it, ARCHIVE_FAILED and
    // ARCHIVE_FATAL, do not.
    if (status < ARCHIVE_WARN) return fail(problem(tar_.get()));
    ++entries_;
    return entry;
  }

  // The current entry's bytes into `fd` (or, with fd -1, into `text`).
  base::Expected<> copyData(int fd, std::string* text) {
    char buffer[64 << 10];
    for (;;) {
      la_ssize_t n = archive_read_data(tar_.get(), buffer, sizeof buffer);
      if (n == 0) return {};
      if (n < 0) return fail(problem(tar_.get()));
      if (text) {
        text->append(buffer, size_t(n));
        continue;
      }
      // write may take less than it is offered, so the rest is offered again from `done`; an
      // interrupted call is simply repeated.
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(fd, buffer + done, size_t(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0)
          return base::unexpected("cannot unpack " + name_ + ": " + std::strerror(errno ? errno : EIO));
        done += w;
      }
    }
  }

  const std::string& name() const { return name_; }

 private:
  base::Unexpected fail(const std::string& why) const { return base::unexpected(name_ + " " + why); }

  std::string name_;
  int filter_;
  Pull packed_, unpacked_;
  // Members are destroyed in reverse order, so tar_ goes first, then unpack_, and only then the
  // Pulls whose addresses they hold. Moving these above the Pulls would break that.
  Archive unpack_, tar_;
  size_t entries_ = 0;
};

// A member's name as a device path: "./Library/x/" is "/Library/x"; "" for the top folder. Absolute names and
// names that climb are refused.
base::Expected<std::string> devicePath(std::string_view name) {
  if (name.starts_with('/')) return base::unexpected("is absolute");
  std::string path;
  // Takes one part at a time and drops empty and "." parts: "./a//b/" gives "/a/b", while "./"
  // leaves the path empty.
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands, so "a/../b" fails too, although it would stay inside.
    if (part == "..") return base::unexpected("climbs out with \"..\"");
    // The database's file lists hold one path a line.
    for (char c : part)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        return base::unexpected("has a control character in its name");
    path += "/";
    path += part;
  }
  if (path.size() > kMaxPath) return base::unexpected("has too long a name");
  return path;
}

// Fits a name into an error line: the first 200 bytes, with control characters spelled out, so a
// newline becomes \x0A. Bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable.
std::string shown(std::string_view name) {
  std::string text;
  for (char c : name.substr(0, 200)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789ABCDEF";
      text += "\\x";
      text += hex[static_cast<unsigned char>(c) >> 4];
      text += hex[c & 15];
    } else {
      text += c;
    }
  }
  return text;
}

// Collects the control member in memory and writes nothing to the staging folder. The tar may hold
// its top folder and plain files directly in it; another kind of entry ends the read with an
// error.
base::Expected<> readControl(Stream& member, Contents& contents) {
  if (auto opened = member.open(); !opened) return opened;
  bool found = false;
  for (;;) {
    auto next = member.next();
    if (!next) return base::unexpected(next.error());
    archive_entry* entry = *next;
    if (!entry) break;
    // An entry without a readable name is taken as "/", which devicePath refuses as absolute.
    auto path = devicePath(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "/");
    if (!path) return base::unexpected(member.name() + ": a member " + path.error());
    if (path->empty() && archive_entry_filetype(entry) == AE_IFDIR) continue;
    // The search starts behind the leading slash: "/postinst" has no second one, "/a/b" has one at
    // index 2 and is refused.
    if (archive_entry_filetype(entry) != AE_IFREG || path->find('/', 1) != std::string::npos)
      return base::unexpected(member.name() + ": " + shown(*path) +
                              " is not a plain file of the control area");
    std::string text;
    if (auto copied = member.copyData(-1, &text); !copied) return copied;
    if (*path == "/control") {
      contents.control = std::move(text);
      found = true;
    } else {
      contents.controlFiles.emplace_back(path->substr(1), std::move(text));
    }
  }
  if (!found) return base::unexpected(member.name() + " has no control file");
  return {};
}

// Walks the data tar once, checking and staging an entry before the next header is read. A refusal
// returns at once and leaves in the folder what was staged up to then.
base::Expected<> readData(Stream& member, const std::filesystem::path& staging, const PackageLimits& limits,
                          Contents& contents) {
  if (auto opened = member.open(); !opened) return opened;
  std::set<std::string> seen;
  for (;;) {
    auto next = member.next();
    if (!next) return base::unexpected(next.error());
    archive_entry* entry = *next;
    if (!entry) break;
    const char* raw = archive_entry_pathname(entry);
    auto refuse = [](const std::string& what, const std::string& why) -> base::Expected<> {
      return base::unexpected("the member " + shown(what) + " " + why);
    };
    if (!raw) return refuse("?", "has a name that cannot be read");
    auto path = devicePath(raw);
    if (!path) return refuse(raw, path.error());
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (path->empty()) {
      if (type == AE_IFDIR && !hardlink) continue;  // "./", the device's own top folder
      return refuse(raw, "is the top folder, and not as a folder");
    }
    // Tested before anything is staged for the entry. The top folder was skipped above and does
    // not count; with a limit of 3 the fourth member is refused.
    if (contents.members.size() >= limits.members)
      return refuse(*path, "is one more than the " + std::to_string(limits.members) + " a package may hold");
    // Compares cleaned paths, so "a" and "./a/" are the same member.
    if (!seen.insert(*path).second) return refuse(*path, "appears twice in the archive");

    Member m;
    m.path = *path;
    // Drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
    m.mode = archive_entry_perm(entry) & 0777;
    // The staged name is the index the member is about to get, not a name from the archive. A
    // folder takes an index too but stages nothing, so the numbers found in the folder can have
    // gaps.
    const std::filesystem::path staged = staging / std::to_string(contents.members.size());
    if (hardlink) {
      auto target = devicePath(hardlink);
      if (!target) return refuse(*path, "is a hard link whose target " + target.error());
      size_t index = 0;
      // Finds the earlier plain file at the target path; its index is the staged name to link to.
      // A target that is itself a hard or symbolic link does not match, so a second link has to
      // name the file itself.
      while (index < contents.members.size() &&
             !(contents.members[index].path == *target && contents.members[index].kind == Member::Kind::File))
        ++index;
      if (index == contents.members.size())
        return refuse(*path,
                      "is a hard link to " + shown(*target) + ", which is no file before it in the package");
      m.kind = Member::Kind::Hardlink;
      m.target = *target;
      if (::link((staging / std::to_string(index)).c_str(), staged.c_str()) != 0)
        return refuse(*path, std::string("cannot be unpacked: ") + std::strerror(errno));
    } else if (type == AE_IFDIR) {
      m.kind = Member::Kind::Directory;
    } else if (type == AE_IFREG) {
      m.kind = Member::Kind::File;
      m.size = uint64_t(archive_entry_size(entry));
      // O_EXCL makes the open fail if the name is taken. The file starts as 0600 and gets the
      // member's mode by fchmod after the writing, so the umask has no say in the result.
      int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return refuse(*path, std::string("cannot be unpacked: ") + std::strerror(errno));
      auto copied = member.copyData(fd, nullptr);
      const bool written = copied && ::fchmod(fd, m.mode) == 0;
      // The descriptor is closed whatever came before, and a failing close counts as a failure
      // because it can report a late write error. An error from copyData takes precedence.
      if (::close(fd) != 0 || !written) {
        if (!copied) return copied;
        return base::unexpected("cannot unpack " + shown(*path) + ": " + std::strerror(errno));
      }
    } else if (type == AE_IFLNK) {
      const char* text = archive_entry_symlink(entry);
      // Only empty text is refused here; where the link leads is checked in installPackage, which
      // relies on the text having a first character.
      if (!text || !*text) return refuse(*path, "is a symbolic link to nothing");
      m.kind = Member::Kind::Symlink;
      m.target = text;
      if (::symlink(text, staged.c_str()) != 0)
        return refuse(*path, std::string("cannot be unpacked: ") + std::strerror(errno));
    } else if (type == AE_IFCHR || type == AE_IFBLK) {
      return refuse(*path, "is a device node, which a package may not install");
    } else if (type == AE_IFIFO) {
      return refuse(*path, "is a FIFO, which a package may not install");
    } else {
      return refuse(*path, "is neither a file, a folder nor a link");
    }
    // Added last, so that members.size() stays this entry's index through all the steps above.
    contents.members.push_back(std::move(m));
  }
  return {};
}

}  // namespace

// Walks the container in a fixed order: "debian-binary", one control member, one data member, the
// last two each through a Stream of its own while `outer` stands on them. `staging` must exist
// already, as nothing here makes it.
base::Expected<Contents> read(const std::filesystem::path& deb, const std::filesystem::path& staging,
                              const PackageLimits& limits) {
  // Non-blocking, so a FIFO in the file's place cannot hold the device; only a regular file is read.
  int fd = ::open(deb.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat info {};
  // fstat asks the descriptor that is already open, so the file checked is the very one that is
  // read.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    std::string why = fd < 0 ? std::string("cannot be read: ") + std::strerror(errno) : "not a regular file";
    if (fd >= 0) ::close(fd);
    return base::unexpected(why);
  }
  Archive outer(archive_read_new());
  if (!outer) {
    ::close(fd);
    return base::unexpected("cannot be read: out of memory");
  }
  archive_read_support_format_ar(outer.get());
  // The reader owns nothing of the descriptor: closed here once it is done.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (archive_read_open_fd(outer.get(), fd, 64 << 10) != ARCHIVE_OK) {
    return base::unexpected("not a Debian package (" + errorOf(outer.get()) + ")");
  }
  // One deadline covers the whole package: time spent on the control member is no longer there for
  // the data member.
  const Clock::time_point deadline = Clock::now() + limits.time;
  Contents contents;
  enum { Start, Version, Control, Data } stage = Start;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(outer.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) {
      return base::unexpected(stage == Start ? "not a Debian package (" + errorOf(outer.get()) + ")"
                                             : "cut short or damaged (" + errorOf(outer.get()) + ")");
    }
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (stage == Start) {
      char text[64] = {};
      // Reads at most 63 bytes. A read error or another first member leaves `version` empty, which
      // fails the test below; "2.0" with its newline passes.
      la_ssize_t n = name == "debian-binary" ? archive_read_data(outer.get(), text, sizeof text - 1) : -1;
      std::string_view version(text, n > 0 ? size_t(n) : 0);
      if (!version.starts_with("2.") || !version.ends_with("\n")) {
        return base::unexpected(
            "not a Debian package of format 2 (no \"debian-binary\" member saying so first)");
      }
      stage = Version;
      continue;
    }
    if (name.starts_with("_")) continue;  // additions dpkg ignores too
    const bool control = name.starts_with("control.tar"), data = name.starts_with("data.tar");
    // Cuts off "control.tar" (11 characters) or "data.tar" (8), so "data.tar.xz" leaves ".xz" and
    // a bare "data.tar" leaves the empty suffix of an uncompressed tar.
    const int filter = Stream::filterOf(std::string_view(name).substr(control ? 11 : data ? 8 : 0));
    // The stage makes the order strict: a second control member finds the stage at Control
    // already, and a data member ahead of the control member finds it at Version, so both are
    // refused.
    if ((!control && !data) || filter < 0 || (control && stage != Version) || (data && stage != Control)) {
      return base::unexpected("a member " + shown(name) + " that a Debian package does not have");
    }
    // Lives for this turn of the loop only, so its readers are gone before `outer` moves on to the
    // next member.
    Stream member(outer.get(), name, filter, control ? limits.controlBytes : limits.unpackedBytes, deadline);
    auto unpacked = control ? readControl(member, contents) : readData(member, staging, limits, contents);
    if (!unpacked) return base::unexpected(unpacked.error());
    stage = control ? Control : Data;
  }
  if (stage != Data) {
    return base::unexpected(stage == Start ? "an empty archive" : "no data member (data.tar)");
  }
  return contents;
}

}  // namespace device::deb
