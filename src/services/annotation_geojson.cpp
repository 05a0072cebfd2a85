/*
 * Converts stored note and selection records into GeoJSON. annotations_geojson walks both lists
 * and gets each outline from region_outline_ring, whose empty result means that no polygon is
 * written. Fields are type-checked as they are read, so a missing or mistyped member costs at most
 * its own feature or property. Nothing is kept between calls, and the input records are not
 * changed.
 */
#include "services/annotation_geojson.h"

#include "core/region_measure.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "services/annotation_workflow.h"

namespace lumenfield {

namespace {

// Used for the crop box, where 0 is a workable default: a missing size then fails the size test,
// and a missing crop_x puts the box at the left edge.
double number_or_zero(const Json& object, const char* key) {
    if (!object.is_object()) return 0.0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0.0;
    const double v = it->get<double>();
    return std::isfinite(v) ? v : 0.0;
}

// Keeps "absent" apart from a real 0, so a note at (0, 0) is exported while one without x_px is
// skipped.
std::optional<double> finite_number(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// The three keys are written even when unknown, as null. Fractions are cut off, so 2.7 becomes 2.
OrderedJson plane_properties(const Json& record) {
    OrderedJson p = OrderedJson::object();
    for (const char* key : {"t_index", "z_index", "c_index"}) {
        auto v = finite_number(record, key);
        p[key] = v ? OrderedJson(static_cast<int64_t>(*v)) : OrderedJson(nullptr);
    }
    return p;
}

// The record's own name wins over the one in its metadata, even when it is an empty string. The
// record must be an object, which callers check first, because value() throws on other types.
std::string project_of(const Json& record) {
    if (record.contains("project_name") && record["project_name"].is_string()) return record["project_name"];
    const Json meta = record.value("metadata", Json::object());
    if (meta.is_object() && meta.contains("project_name") && meta["project_name"].is_string())
        return meta["project_name"];
    return {};
}

// GeoJSON wants exterior rings counter-clockwise in its own axes, which read the second
// coordinate as pointing up: a positive shoelace sum over the numbers as written. With y pointing
// down on the slide such a ring looks clockwise; readers that plot source pixels do not care, and
// strict GeoJSON checkers see the orientation they expect.
void orient_exterior_ring(Json& ring) {
    // Needs a closed ring: the loop pairs each point with its successor and has no wrap-around.
    // For (0,0), (0,2), (2,2), (0,0) the sum is -4, so the ring is reversed. It stays closed
    // because both ends are equal.
    double twice_area = 0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i)
        twice_area += ring[i][0].get<double>() * ring[i + 1][1].get<double>() -
                      ring[i + 1][0].get<double>() * ring[i][1].get<double>();
    if (twice_area < 0) std::reverse(ring.begin(), ring.end());
}

OrderedJson feature(OrderedJson geometry, OrderedJson properties) {
    return {{"type", "Feature"}, {"geometry", std::move(geometry)}, {"properties", std::move(properties)}};
}

}  // namespace

Json region_outline_ring(const Json& region) {
    Json ring = Json::array();
    if (!region.is_object()) return ring;
    const std::string shape = region_shape(region);
    if (shape == "polygon") {
        const Json points = region.value("points", Json::array());
        if (points.is_array())
            for (const Json& p : points) {
                // A vertex lacking either coordinate is left out, and its neighbours are joined
                // directly.
                auto x = finite_number(p, "x_px"), y = finite_number(p, "y_px");
                if (x && y) ring.push_back({*x, *y});
            }
        // Counted before the closing point is added, so a triangle ends up with four positions.
        if (ring.size() >= 3) {
            ring.push_back(ring.front());
            orient_exterior_ring(ring);  // a freehand outline may be drawn either way round
            return ring;
        }
        // Without this reset, a two-point polygon with no crop box would return its unclosed
        // points instead of an empty ring.
        ring = Json::array();  // too few points: its bounding box below
    }
    const double x = number_or_zero(region, "crop_x"), y = number_or_zero(region, "crop_y");
    const double w = number_or_zero(region, "crop_width"), h = number_or_zero(region, "crop_height");
    if (w <= 0 || h <= 0) return ring;
    if (shape == "ellipse") {
        const double cx = x + w / 2, cy = y + h / 2;
        for (int i = 0; i < GEOJSON_ELLIPSE_POINTS; ++i) {
            // The angle grows from +x towards +y, which already gives a positive area. A box at
            // (10, 20) sized 40 x 20 starts at (50, 30) and reaches (30, 40) at i = 16.
            const double a = 2 * std::numbers::pi * i / GEOJSON_ELLIPSE_POINTS;
            ring.push_back({cx + w / 2 * std::cos(a), cy + h / 2 * std::sin(a)});
        }
        // Copying the first point closes the ring exactly, where computing the angle 2 pi could
        // differ by rounding.
        ring.push_back(ring.front());
        return ring;
    }
    // Rectangles and unknown shapes end here. This corner order has a positive sum: a 4 x 2 box at
    // the origin gives 16, twice its area.
    ring = Json::array({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}});
    return ring;
}

OrderedJson annotations_geojson(const Json& annotations, const Json& saved_selections, const Json& calibration) {
    OrderedJson features = OrderedJson::array();
    for (const Json& a : annotations) {
        if (!a.is_object()) continue;
        auto x = finite_number(a, "x_px"), y = finite_number(a, "y_px");
        // Without a position the whole note is dropped, its region included.
        if (!x || !y) continue;
        OrderedJson props = OrderedJson::object();
        props["kind"] = "annotation";
        props["id"] = record_id(a);
        props["marker_number"] = annotation_marker_number(a);
        // The type is tested first because value() with a string default throws when the member
        // holds another type.
        props["note"] = a.value("note_text", Json("")).is_string() ? a.value("note_text", std::string()) : "";
        props["label"] = a.value("label", Json("")).is_string() ? a.value("label", std::string()) : "";
        props["project"] = project_of(a);
        props.update(plane_properties(a));
        features.push_back(feature({{"type", "Point"}, {"coordinates", {*x, *y}}}, props));
        const Json meta = a.value("metadata", Json::object());
        if (meta.is_object() && meta.contains("selected_region")) {
            const Json ring = region_outline_ring(meta["selected_region"]);
            if (!ring.empty()) {
                // The polygon copies the note's properties, so both features share an id and
                // differ in kind.
                OrderedJson region_props = props;
                region_props["kind"] = "annotation_region";
                region_props["shape"] = region_shape(meta["selected_region"]);
                features.push_back(
                    feature({{"type", "Polygon"}, {"coordinates", OrderedJson::array({OrderedJson(ring)})}}, region_props));
            }
        }
    }
    for (const Json& s : saved_selections) {
        if (!s.is_object()) continue;
        // A missing region becomes null, which yields an empty ring, and the selection is skipped.
        const Json region = s.value("region", Json());
        const Json ring = region_outline_ring(region);
        if (ring.empty()) continue;
        OrderedJson props = OrderedJson::object();
        props["kind"] = "selection";
        props["id"] = record_id(s);
        props["label"] = s.value("label", Json("")).is_string() ? s.value("label", std::string()) : "";
        props["shape"] = region_shape(region);
        props["project"] = project_of(s);
        props.update(plane_properties(s));
        if (const auto m = measure_region(region, calibration)) props["measurements"] = OrderedJson(region_measurement_json(*m));
        features.push_back(
            feature({{"type", "Polygon"}, {"coordinates", OrderedJson::array({OrderedJson(ring)})}}, props));
    }
    return {{"type", "FeatureCollection"}, {"features", features}};
}

// Entries that cannot be measured, even non-objects, pass through unchanged, so the result keeps
// the input's length and order.
Json selections_with_measurements(const Json& saved_selections, const Json& calibration) {
    Json out = Json::array();
    if (!saved_selections.is_array()) return out;
    for (Json s : saved_selections) {
        if (s.is_object())
            if (const auto m = measure_region(s.value("region", Json()), calibration))
                s["measurements"] = region_measurement_json(*m);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace lumenfield
