// The one JSON reader of the system: strict JSON (RFC 8259: no comments, no trailing commas, no byte-order
// mark, well-formed UTF-8) into a document whose objects keep their keys in the order read, bounded as
// `limits` says (size, nesting, value count, the nesting checked while reading so deep input costs nothing).
// A key given twice keeps its first place and its last value. Nothing on malformed or oversized input, a
// number beyond double's range, or anything deeper or larger than `limits`. Any thread.
//
// parseJson() (property_list.h) reads property-list values through this; the simulator reads its dumps and
// messages through it (sim::Json). The document is nlohmann-json's, the parser: each of the two turns it
// into its own values at once, and neither keeps it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "plist/property_list.h"

namespace plist {

std::optional<nlohmann::ordered_json> readJsonDocument(std::string_view text, const Limits& limits = {});

}  // namespace plist
