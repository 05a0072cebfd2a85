/*
 * Builds and updates annotation records as ordered JSON objects. A new record copies the input's
 * fields, adds a fresh id and derives the label from the note and the timestamp from the given
 * time. An update rewrites just the note, its label and the timestamp, so the id, position and
 * marker number stay fixed.
 */
#include "services/local_annotations.h"

#include <cstdio>
#include <ctime>

#include "services/annotation_text.h"
#include "services/digest.h"

namespace lumenfield {

std::string iso_utc_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    int64_t seconds = micros / 1000000;
    int64_t fraction = micros % 1000000;
    // Division truncates toward zero, so a time before 1970 gives a negative fraction. For -1
    // microsecond, seconds 0 and fraction -1 become seconds -1 and fraction 999999.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (fraction) {
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(fraction));
        out += buf;
    }
    return out + "+00:00";
}

std::string new_local_annotation_id() {
    // The 32 hex digits are cut at 8, 12, 16 and 20 into groups of 8-4-4-4-12.
    const std::string h = uuid4_hex();
    return "local-" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

OrderedJson build_local_annotation_record(const LocalAnnotationInput& in, std::chrono::system_clock::time_point now) {
    OrderedJson r = OrderedJson::object();
    r["id"] = new_local_annotation_id();
    r["image_key"] = in.image_key;
    r["file_name"] = in.file_name;
    r["project_name"] = in.project_name;
    r["slide_name"] = in.file_name;
    r["t_index"] = in.t_index;
    r["z_index"] = in.z_index;
    r["c_index"] = in.c_index;
    r["x_px"] = in.x_px;
    r["y_px"] = in.y_px;
    r["marker_number"] = in.marker_number;
    r["note_text"] = in.note_text;
    r["label"] = first_code_points(in.note_text, ANNOTATION_LABEL_LIMIT);
    r["color"] = LOCAL_ANNOTATION_COLOR;
    r["image_width"] = in.image_width;
    r["image_height"] = in.image_height;
    // The member is present even without a source address, as null.
    r["source_url"] = in.source_url ? OrderedJson(*in.source_url) : OrderedJson(nullptr);
    r["metadata"] = in.metadata;
    r["updated_at"] = iso_utc_timestamp(now);
    // The preview is copied to the top level and also stays inside "metadata".
    if (in.metadata.is_object() && in.metadata.contains("slide_preview")) r["slide_preview"] = in.metadata["slide_preview"];
    return r;
}

void update_local_annotation_record(OrderedJson& record, const std::string& note_text,
                                    std::chrono::system_clock::time_point now) {
    record["note_text"] = note_text;
    // The label is derived from the note, so both must change together.
    record["label"] = first_code_points(note_text, ANNOTATION_LABEL_LIMIT);
    record["updated_at"] = iso_utc_timestamp(now);
}

}  // namespace lumenfield
