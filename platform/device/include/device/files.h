// Whole-file input and output that outside input and other processes cannot upset.
//
// readFileBounded reads a regular file of at most `maxBytes` (never more than one byte past it, however the
// file grows while it is read; a FIFO or device is refused without waiting). writeFileAtomically writes a
// temporary file in the destination's folder (making the folder), flushes it to disk and renames it over the
// destination, so a reader in any process sees the old file or the whole new one; on failure the destination
// is as it was, no temporary file is left and errno says why. The temporary file has no name while it is
// written where the file system allows, so a process killed mid-write leaves nothing either. The bytes may
// come in parts (a header and pixels held elsewhere), written one after the other. The rename replaces a
// symbolic link at the destination rather than writing through it. A file that need not outlive a power cut
// (a record of the running system, which a restart makes stale, or a cache its reader checks) is written with
// `durable` false: renamed without waiting for the disk, still atomic for every reader. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace device {

std::optional<std::vector<uint8_t>> readFileBounded(const std::filesystem::path& hostPath, size_t maxBytes);

[[nodiscard]] bool writeFileAtomically(const std::filesystem::path& hostPath, std::span<const uint8_t> bytes,
                                       unsigned mode = 0644, bool durable = true);
[[nodiscard]] bool writeFileAtomically(const std::filesystem::path& hostPath,
                                       std::initializer_list<std::span<const uint8_t>> parts,
                                       unsigned mode = 0644, bool durable = true);

}  // namespace device
