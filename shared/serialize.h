// The value serialization both programs speak on the wire: one tag byte plus a little-endian payload per
// item, lists and maps followed by their elements depth-first. Encoding never fails; decoding gives no
// value (nullopt) for empty or malformed data and never a partial value. Pure functions; thread-safe.
//
// Decoding is bounded for hostile input: what it allocates stays within a fixed allowance plus a small
// multiple of the input's size (and a fixed ceiling), so blank padding or a compressed value announcing
// more is refused. Containers referred to again come back shared, but a container that would contain
// itself (a back-reference to a list or map still being read) is refused: a value holding itself could
// never be freed, and nothing the system sends has one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/xbase/value.h"

namespace shared {

std::string serialize_value(const xbase::Value& value);

enum class Tag42 { Unpack, Refuse };
// Decodes the first value of `bytes`; trailing bytes are ignored. The register unpacks compressed values
// (tag 42); the signing service refuses them (Tag42::Refuse).
std::optional<xbase::Value> deserialize_value(std::string_view bytes, Tag42 tag42 = Tag42::Unpack);

}  // namespace shared
