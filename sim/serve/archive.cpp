// The session's archive, written by libarchive into a string.
#include "serve/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace sim {
namespace {

// libarchive calls this with each compressed block; `out` is the string given to
// archive_write_open(). Returning the full length says the whole block was taken.
la_ssize_t append(struct archive*, void* out, const void* data, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

base::Expected<std::string> tarGz(const std::vector<ArchiveMember>& members, long long modified) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> out(archive_write_new(), archive_write_free);
  std::string bytes;
  // Both a missing archive object and an error without a message are reported as "out of memory".
  auto failed = [&] {
    const char* why = out ? archive_error_string(out.get()) : nullptr;
    return base::unexpected(std::string("cannot write the archive: ") + (why ? why : "out of memory"));
  };
  // Format, filter and output are set before the first header; pax restricted adds extended
  // headers only for members that plain ustar cannot describe.
  if (!out || archive_write_set_format_pax_restricted(out.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK ||
      archive_write_open(out.get(), &bytes, nullptr, append, nullptr) != ARCHIVE_OK)
    return failed();
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                             archive_entry_free);
  for (const auto& member : members) {
    // One entry serves all members, so it is cleared before the next is described.
    archive_entry_clear(entry.get());
    archive_entry_set_pathname_utf8(entry.get(), member.name.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // A tar header precedes its data and holds the length, so the size is set before the header is
    // written.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.bytes.size()));
    archive_entry_set_mtime(entry.get(), static_cast<time_t>(modified), 0);
    if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK ||
        archive_write_data(out.get(), member.bytes.data(), member.bytes.size()) !=
            static_cast<la_ssize_t>(member.bytes.size()))
      return failed();
  }
  // Closing writes the end of the tar and the gzip trailer through append(), so `bytes` is
  // complete only after it.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return failed();
  return bytes;
}

}  // namespace sim
