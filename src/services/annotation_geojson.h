#pragma once
// A slide's notes and saved selections as GeoJSON, the form other pathology tools import: a
// FeatureCollection in source-pixel coordinates with y pointing down. Notes are Points (a note on a
// region also gives the region as a Polygon), saved selections Polygons; ellipses become polygons
// of 64 points. Every ring is closed and counter-clockwise in GeoJSON's axes (positive signed
// area over the numbers as written), as RFC 7946 asks of exterior rings.
#include "core/metadata.h"

namespace lumenfield {

inline constexpr int GEOJSON_ELLIPSE_POINTS = 64;

// The closed, counter-clockwise ring of a stored region (rectangle, ellipse or polygon), in source
// pixels; empty when
// the region has no usable outline (an empty rectangle, a polygon of fewer than 3 points).
Json region_outline_ring(const Json& region);

// `calibration` (the image's "spatial_calibration" record, or null): each saved selection's
// properties carry its "measurements" (area and perimeter, in um when calibrated).
OrderedJson annotations_geojson(const Json& annotations, const Json& saved_selections,
                                const Json& calibration = Json());

// The saved selections with "measurements" added to each (the command line's list).
Json selections_with_measurements(const Json& saved_selections, const Json& calibration);

}  // namespace lumenfield
