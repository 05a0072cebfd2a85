#pragma once
// Records of the developer annotation mode's in-memory store, built the same way as the account's
// annotations so the panel and viewer cannot tell them apart.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/metadata.h"

namespace lumenfield {

inline constexpr const char* LOCAL_ANNOTATION_COLOR = "#2563eb";

struct LocalAnnotationInput {
    std::string image_key;
    std::string file_name;     // display name, or the last component of the path
    std::string project_name;  // normalised
    int64_t t_index = 0, z_index = 0, c_index = 0;
    double x_px = 0, y_px = 0;
    int64_t marker_number = 1;
    std::string note_text;  // normalised
    int64_t image_width = 0, image_height = 0;
    std::optional<std::string> source_url;
    OrderedJson metadata = OrderedJson::object();  // the annotation metadata
};

// "2026-12-16T00:09:47.123456+00:00"; the fraction is left out when it is zero.
std::string iso_utc_timestamp(std::chrono::system_clock::time_point when);

// "local-" followed by a version-4 UUID in its 36-character form.
std::string new_local_annotation_id();

OrderedJson build_local_annotation_record(const LocalAnnotationInput& input,
                                          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A new note on an existing record: "note_text", its "label" and "updated_at".
void update_local_annotation_record(OrderedJson& record, const std::string& note_text,
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace lumenfield
