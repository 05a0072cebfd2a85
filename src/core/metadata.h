#pragma once
// The metadata record a loader returns: an insertion-ordered JSON object (order is part of the
// contract: the metadata panel lists entries in the order a loader added them).
#include <nlohmann/json.hpp>

#include <string>

#include "core/dimensions.h"

namespace lumenfield {

using MetadataRecord = nlohmann::ordered_json;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The "dimensions" map of the record: time, z, channels, height, width.
OrderedJson dimensions_record(const Dimensions& dims);

// Appends a note for the reader of the record (the metadata panel lists them under "notes"):
// something the program decided about the file that the user should know, such as resolution
// tags it did not believe. Each text is kept once.
void add_metadata_note(MetadataRecord& record, const std::string& note);

// Canonical JSON: keys sorted, non-ASCII escaped as \uXXXX, ", " and ": " as separators
// (the form digests and signatures are computed over).
std::string canonical_json(const Json& value);

}  // namespace lumenfield
