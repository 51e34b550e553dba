// readFile() and writeFileAtomically(): property lists in host files.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "device/files.h"
#include "plist/property_list.h"

namespace plist {

// Connects the codec to device file access: reads are size-capped before parsing, and writes are
// fully encoded before the destination is touched.
std::optional<Value> readFile(const std::filesystem::path& hostPath, const Limits& limits) {
  // parse() refuses anything past 32-bit lengths, so a larger maxBytes must not cause a larger
  // read.
  const size_t limit = std::min<size_t>(limits.maxBytes, std::numeric_limits<uint32_t>::max());
  auto bytes = device::readFileBounded(hostPath, limit);
  if (!bytes) return std::nullopt;
  return parse(*bytes, limits);
}

bool writeFileAtomically(const std::filesystem::path& hostPath, const Value& value, Format format) {
  // Default limits apply, so a value read under wider ones may fail here.
  const std::vector<uint8_t> bytes = serialize(value, format);
  // Empty bytes mean serialize() refused the value; the existing file then stays untouched.
  return !bytes.empty() && device::writeFileAtomically(hostPath, bytes);
}

}  // namespace plist
