// Preference domains for platform code (the settings cells, the simulator): the same files that
// NSUserDefaults reads, by domain name ("com.ondrel.vitreo") or by absolute device path.
//
// Reads see the file as it is now; a write reads the domain, changes one key and replaces the file atomically
// (temporary file, then rename), so readers in any process see the old or the new domain, never half of one.
// Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "objc/object.h"
#include "plist/property_list.h"

namespace fnd::preferences {

// The host file that holds `domain`.
std::filesystem::path fileOf(std::string_view domain);
// The whole domain as a dictionary (empty when the file is missing or unreadable).
objc::id readDomain(std::string_view domain);
// The stored object, or nil.
objc::id read(std::string_view domain, std::string_view key);
// Stores `value` under `key` (nil removes it). False when the value cannot be stored or the file not written.
[[nodiscard]] bool write(std::string_view domain, std::string_view key, const objc::id& value);

// The object for a property-list value (NSNumber, NSString, NSData, NSDate, NSArray, NSDictionary), as the
// domains hold them.
objc::id objectFromValue(const plist::Value& value);

}  // namespace fnd::preferences
