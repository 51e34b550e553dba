// Debian packages made in memory for tests, member by member, with libarchive: good ones and crafted ones
// (members a package manager must refuse, cut or mislabelled streams, bombs).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testdeb {

struct Entry {
  enum class Type { File, Folder, Symlink, Hardlink, CharDevice, Fifo } type = Type::File;
  std::string name;  // as the tar holds it: "./Library/x"
  std::string text;  // a file's bytes, a link's target
  unsigned mode = 0644;
  int64_t size = -1;  // a file's declared size when it is made of zeros (text empty); -1: text's size
};

inline Entry file(std::string name, std::string text, unsigned mode = 0644) {
  return {Entry::Type::File, std::move(name), std::move(text), mode};
}
inline Entry folder(std::string name) {
  return {Entry::Type::Folder, std::move(name), {}, 0755};
}

// libarchive's write callbacks into a vector.
inline la_ssize_t append(archive*, void* data, const void* buffer, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(data);
  out->insert(out->end(), static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
  return la_ssize_t(size);
}

// A tar of `entries`, compressed with libarchive's filter `filter` (ARCHIVE_FILTER_GZIP, ..._NONE, ...).
inline std::vector<uint8_t> tarOf(const std::vector<Entry>& entries, int filter = ARCHIVE_FILTER_GZIP) {
  std::vector<uint8_t> out;
  archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  if (filter != ARCHIVE_FILTER_NONE) archive_write_add_filter(a, filter);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    int64_t size = 0;
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        size = e.size >= 0 ? e.size : int64_t(e.text.size());
        break;
      case Entry::Type::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.text.c_str());
        break;
      case Entry::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.text.c_str());
        break;
      case Entry::Type::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, 0x0103);
        break;
      case Entry::Type::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_entry_set_size(entry, size);
    archive_write_header(a, entry);
    if (e.type == Entry::Type::File) {
      if (!e.text.empty()) {
        archive_write_data(a, e.text.data(), e.text.size());
      } else {
        std::vector<char> zeros(size_t(1) << 20);
        for (int64_t left = size; left > 0; left -= int64_t(zeros.size()))
          archive_write_data(a, zeros.data(), size_t(std::min<int64_t>(left, int64_t(zeros.size()))));
      }
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// An "ar" archive of named members, as a .deb is.
inline std::vector<uint8_t> arOf(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& members) {
  std::vector<uint8_t> out;
  archive* a = archive_write_new();
  archive_write_set_format_ar_svr4(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const auto& [name, bytes] : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, int64_t(bytes.size()));
    archive_write_header(a, entry);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// A control file of a package NAME at VERSION for ARCHITECTURE, with the Depends given (none when empty).
inline std::string controlOf(const std::string& name, const std::string& version = "1.0",
                             const std::string& architecture = "amd64", const std::string& depends = "") {
  return "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + architecture +
         "\nMaintainer: Test <test@example.org>\n" + (depends.empty() ? "" : "Depends: " + depends + "\n") +
         "Description: a test package\n a second line\n";
}

// A whole .deb: its control file and its data entries; `dataName` and `data` override the data member.
inline std::vector<uint8_t> debOf(const std::string& control, const std::vector<Entry>& data,
                                  const std::string& dataName = "data.tar.gz",
                                  const std::vector<uint8_t>* dataBytes = nullptr) {
  return arOf({{"debian-binary", bytesOf("2.0\n")},
               {"control.tar.gz", tarOf({folder("./"), file("./control", control)})},
               {dataName, dataBytes ? *dataBytes : tarOf(data)}});
}

}  // namespace testdeb
