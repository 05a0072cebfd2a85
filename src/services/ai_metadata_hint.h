#pragma once
// The text that goes with an AI analysis image: a few lines on what was sent and from which
// plane, and (when small enough) the image's metadata record with identifying entries removed.
// The window and the CLI build it the same way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata.h"

namespace lumenfield {

namespace ai_analysis {
// A sanitised record longer than this as JSON is left out of the hint.
inline constexpr std::size_t METADATA_JSON_LIMIT = 3500;
inline constexpr std::size_t TEXT_LIMIT = 240;
inline constexpr std::size_t LIST_LIMIT = 20;
inline constexpr int SANITIZE_DEPTH = 4;
}  // namespace ai_analysis

// The plane shown, zero-based.
struct AIPlanePosition {
    int64_t t = 0;
    int64_t z = 0;
    int64_t c = 0;
};

// Keys that could identify a person, a place or a file: paths and names, patient, specimen and
// accession data, institutions and stations, operators, users, artists and physicians, study
// dates and acquisition dates or times, comments, protocols and containers. Underscores count as
// spaces, letter case is ignored.
bool _is_sensitive_ai_metadata_key(std::string_view key);

// A copy of `value` fit for the prompt: sensitive keys and empty members dropped at every level,
// lists cut at 20 items, texts at 240 characters, and what lies deeper than `max_depth` levels
// written as text (after the sensitive keys were taken out of it).
OrderedJson _sanitize_ai_metadata_for_prompt(const OrderedJson& value, int max_depth = ai_analysis::SANITIZE_DEPTH);

// What was sent and from where: scope and size of the crop, zoom, format, size, dimensions,
// current plane, calibration, the patient's sex and a few DICOM device fields, pyramid levels.
std::vector<std::string> _build_ai_basic_metadata_lines(const OrderedJson& metadata, const OrderedJson& view_info,
                                                        const AIPlanePosition& position);

// The basic lines, then "Full file metadata:" and the sanitised record as JSON when that JSON is
// at most 3500 characters; none when there is nothing to say.
std::optional<std::string> _build_ai_metadata_hint(const OrderedJson& metadata, const OrderedJson& view_info,
                                                   const AIPlanePosition& position);

}  // namespace lumenfield
