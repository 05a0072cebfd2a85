/*
 * Presents an Nd2File as planes addressed by time, Z and channel, with stage positions folded into
 * the time index. The file is opened on first need, and every read goes through _open(), which
 * keeps one Nd2File until close(). A plane request is checked against the dimensions, turned into
 * per-axis indices and read on its own; if that fails, the plane is cut from the whole array when
 * the array is small enough. Metadata gathering is lenient, so a missing calibration or
 * acquisition detail leaves its entry out, whereas failures to open or read are raised as the
 * loader's error types.
 */
#include "formats/nd2/nd2_loader.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/errors.h"
#include "core/memory_detector.h"
#include "core/spatial_calibration.h"
#include "core/text.h"
#include "formats/nd2/nd2_file.h"

namespace lumenfield {

namespace {

// Integers without decimals ("20", "405"), other values in their shortest exact form ("0.75").
std::string format_number(double v) {
    // Below 1e15 every whole double converts exactly to long long. Infinity and NaN fail the first
    // test and so never reach the cast, which would be undefined for them.
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
        return std::to_string(static_cast<long long>(v));
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating zero, so the end pointer it returns sets the string's length.
    return std::string(buf, r.ptr);
}

std::string format_fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string first_line(const std::string& s) {
    // Without a line break find_first_of gives npos, and substr then returns the whole text.
    return s.substr(0, s.find_first_of("\r\n"));
}

// Matches the key exactly, case included, and returns the first hit or null. The pointer refers
// into items, so it must not outlive that vector.
const std::string* find_text(const std::vector<std::pair<std::string, std::string>>& items, const char* key) {
    for (const auto& [k, v] : items)
        if (k == key) return &v;
    return nullptr;
}

// Step 4 of a plane read: colour samples last, at most three of them.
Plane normalise_plane(Plane p) {
    // The last axis is tested before the first, so a plane whose samples are already last is never
    // rearranged, even if it is 3 or 4 rows high. For example, 512 x 512 x 4 becomes 512 x 512 x
    // 3, and 3 x 512 x 512 becomes 512 x 512 x 3.
    if (p.ndim() != 3) return p;
    if (p.dim(2) == 4) return p.slice(2, 0, 3).contiguous();
    if (p.dim(2) == 3) return p;
    if (p.dim(0) == 4) return p.moveaxis(0, 2).slice(2, 0, 3).contiguous();
    if (p.dim(0) == 3) return p.moveaxis(0, 2).contiguous();
    return p;
}

}  // namespace

Nd2Loader::Nd2Loader(const std::string& file_path) : BaseLoader(file_path) {}

Nd2Loader::~Nd2Loader() = default;

// If the constructor throws, _file stays empty, so the next call tries to open the file again.
Nd2File& Nd2Loader::_open() {
    if (_file) return *_file;
    _report_progress(10, "Opening ND2 file...");
    try {
        _file = std::make_unique<Nd2File>(file_path);
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to load ND2 file: ") + reason_of(e));
    }
    _report_progress(25, "ND2 file opened");
    return *_file;
}

Dimensions Nd2Loader::get_dimensions() {
    if (_dimensions) return *_dimensions;
    // Opening stays outside the try block, so an open failure keeps its ImageLoadError and is not
    // reworded as a corrupted file.
    Nd2File& f = _open();
    Dimensions d;
    try {
        const bool rgb = f.is_rgb();
        // Each time point and position pair counts as one time step: 3 time points at 4 positions
        // give d.t = 12. _plane_index undoes this folding.
        d.t = f.size_of('T') * f.size_of('P');
        d.z = f.size_of('Z');
        // The colours of an RGB image are samples of one channel, so they do not count as channels
        // here.
        d.c = rgb ? 1 : f.size_of('C');
        d.y = f.size_of('Y');
        d.x = f.size_of('X');
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to read dimensions from ND2 file: ") + reason_of(e));
    }
    _dimensions = d;
    return d;
}

// Builds one index per axis, in the order of sizes(), as Nd2File::read expects. Position varies
// fastest within the folded time index, whichever of the two loops is outermost in the file.
std::vector<int64_t> Nd2Loader::_plane_index(int64_t t, int64_t z, int64_t c) {
    Nd2File& f = _open();
    const auto& sizes = f.sizes();
    bool has_t = false, has_p = false;
    for (const auto& [axis, n] : sizes) {
        has_t = has_t || axis == 'T';
        has_p = has_p || axis == 'P';
    }
    const int64_t positions = f.size_of('P');
    std::vector<int64_t> index;
    for (const auto& [axis, n] : sizes) {
        switch (axis) {
            case 'Y': case 'X': case 'S': index.push_back(Nd2File::FULL); break;
            case 'C': index.push_back(f.is_rgb() ? 0 : c); break;
            // With 4 positions, t = 7 selects time point 7 / 4 = 1 and position 7 % 4 = 3. When
            // only one of the two axes exists, t is its index directly.
            case 'T': index.push_back(has_p ? t / positions : t); break;
            case 'P': index.push_back(has_t ? t % positions : t); break;
            case 'Z': index.push_back(z); break;
            // Any other loop axis is held at its first entry, since the caller has no index for
            // it.
            default: index.push_back(0); break;
        }
    }
    return index;
}

Plane Nd2Loader::get_slice(int64_t t, int64_t z, int64_t c) {
    const Dimensions d = get_dimensions();
    // Checked before the try block, so a bad index is reported at once and does not start the
    // whole-array fallback.
    check_plane_indices(d, t, z, c);
    std::string lazy_error;
    try {
        return normalise_plane(_open().read(_plane_index(t, z, c)));
    } catch (const std::exception& e) {
        // Not reported by itself: the whole-array read below either works or says why.
        lazy_error = reason_of(e);
    }
    // Once the whole array is in memory, reading from it costs no further allocation, so the size
    // test is skipped.
    if (!_full) {
        // The whole array is read only when it fits the memory budget; otherwise the plane's own
        // failure is the answer (a damaged frame would fail the whole read as well).
        Nd2File& f = _open();
        uint64_t bytes = dtype_size(f.dtype());
        bool overflow = false;
        for (const auto& [axis, n] : f.sizes()) {
            // Dividing first detects a product that would wrap around 64 bits, and n > 0 keeps the
            // division from being by zero.
            if (n < 0 || (n > 0 && bytes > UINT64_MAX / static_cast<uint64_t>(n))) overflow = true;
            else bytes *= static_cast<uint64_t>(n);
        }
        // A damaged frame fails the whole read too, so a large whole read would only cost memory
        // and time before the same error: it is tried for small files only.
        constexpr uint64_t MAX_WHOLE_READ_BYTES = uint64_t{256} << 20;
        // A budget of zero or less sets no limit, but the 256 MiB cap still holds. With 2048 x
        // 2048 planes of 16-bit samples, 8 MiB each, 32 planes just fit and 33 are refused.
        const int64_t budget = get_memory_detector()->get_safe_memory_limit_bytes();
        if (overflow || (budget > 0 && bytes > static_cast<uint64_t>(budget)) || bytes > MAX_WHOLE_READ_BYTES)
            throw ImageLoadError("Failed to read image data from ND2 file: " + lazy_error);
    }
    NdArray all = load_image();
    // Pick the plane from the whole array with the same per-axis indices as the lazy read; the
    // generic five-axis rule cannot see the position and sample axes of this layout.
    try {
        const std::vector<int64_t> index = _plane_index(t, z, c);
        // Each take drops an axis, so later axes move left by the number already removed. For T,
        // P, Z, C, Y, X all four takes therefore act on axis 0 and leave Y x X. Only the local
        // array is reassigned; _full keeps its full shape.
        int removed = 0;
        for (std::size_t k = 0; k < index.size(); ++k) {
            if (index[k] == Nd2File::FULL) continue;
            all = all.take(static_cast<int>(k) - removed, index[k]);
            ++removed;
        }
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to read image data from ND2 file: ") + reason_of(e));
    }
    return normalise_plane(all);
}

SliceInfo Nd2Loader::get_slice_info(int64_t t, int64_t z, int64_t c) {
    const Dimensions d = get_dimensions();
    check_plane_indices(d, t, z, c);
    Nd2File& f = _open();
    try {
        SliceInfo info;
        info.dtype = f.dtype();
        info.shape = {d.y, d.x};
        if (f.is_rgb()) {
            const int64_t s = f.size_of('S');
            // Must agree with normalise_plane, which drops the fourth sample.
            info.shape.push_back(s == 4 ? 3 : s);
        }
        return info;
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to read dimensions from ND2 file: ") + reason_of(e));
    }
}

// Returns the array in the file's own axis order, with T and P still separate. _full is set only
// after a complete read, so a failed one can be retried.
NdArray Nd2Loader::load_image() {
    if (_full) return *_full;
    Nd2File& f = _open();
    _report_progress(30, "Reading image data...");
    try {
        _full = f.read_all();
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to read image data from ND2 file: ") + reason_of(e));
    }
    _report_progress(70, "Image data loaded");
    return *_full;
}

const MetadataRecord& Nd2Loader::get_metadata() {
    if (_metadata) return *_metadata;
    try {
        const Dimensions d = get_dimensions();
        Nd2File& f = _open();
        MetadataRecord rec = MetadataRecord::object();
        rec["file_path"] = file_path;
        rec["format"] = "ND2";
        rec["dimensions"] = dimensions_record(d);
        rec["dimensions_str"] = d.joined("\u00d7");
        try {
            const Nd2VoxelSize v = f.voxel_size();
            CalibrationInput in;
            if (v.x_um) in.pixel_size_x_um = *v.x_um;
            if (v.y_um) in.pixel_size_y_um = *v.y_um;
            if (v.z_um) in.pixel_size_z_um = *v.z_um;
            in.source = CALIBRATION_SOURCE;
            // The entry is left out when the normaliser returns nothing for the given sizes.
            if (auto cal = normalize_spatial_calibration(in)) rec["spatial_calibration"] = *cal;
        } catch (const std::exception&) {
            // No calibration rather than no metadata.
        }
        const int64_t positions = f.size_of('P');
        if (positions > 1) {
            rec["positions"] = positions;
            rec["time_mapping"] = TIME_MAPPING_TEXT;
        }
        OrderedJson acquisition = _acquisition();
        if (!acquisition.empty()) rec["acquisition"] = std::move(acquisition);
        // Stored only when complete, so a failure earlier leaves nothing half-built in the cache.
        _metadata = std::move(rec);
    } catch (const LumenfieldError&) {
        throw;
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to extract metadata from ND2 file: ") + reason_of(e));
    }
    return *_metadata;
}

// One try block covers the main steps in order, so a failure keeps the entries already set and
// skips the rest. The start time fallback comes after it and still runs.
OrderedJson Nd2Loader::_acquisition() {
    Nd2File& f = _open();
    OrderedJson acq = OrderedJson::object();
    try {
        // Channels, and the objective from the first channel that names one.
        const Nd2Metadata& md = f.metadata();
        std::vector<std::string> entries;
        bool objective_found = false;
        for (const Nd2Channel& ch : md.channels) {
            const std::string& name = ch.channel.name;
            std::vector<std::string> parts;
            if (!name.empty()) parts.push_back(name);
            if (ch.channel.excitation_lambda_nm)
                parts.push_back("Ex " + format_number(*ch.channel.excitation_lambda_nm) + " nm");
            if (ch.channel.emission_lambda_nm)
                parts.push_back("Em " + format_number(*ch.channel.emission_lambda_nm) + " nm");
            // Wavelengths show only when there are at least two parts, as in "DAPI / Ex 405 nm". A
            // nameless channel with a single wavelength is listed as "unnamed".
            entries.push_back(parts.size() >= 2 ? join(parts, " / ") : (name.empty() ? "unnamed" : name));

            // This also skips zoom and modality for channels after the one that gave the
            // objective. Until then, a later channel overwrites those two entries.
            if (objective_found) continue;
            const Nd2MicroscopeRecord& m = ch.microscope;
            std::vector<std::string> objective;
            if (m.objective_name && !m.objective_name->empty()) objective.push_back(*m.objective_name);
            if (m.objective_magnification) objective.push_back(format_number(*m.objective_magnification) + "x");
            if (m.objective_na) objective.push_back("NA " + format_number(*m.objective_na));
            if (m.immersion_refractive_index) objective.push_back("RI " + format_number(*m.immersion_refractive_index));
            if (!objective.empty()) {
                acq["Objective"] = join(objective, " / ");
                objective_found = true;
            }
            if (m.zoom_magnification && *m.zoom_magnification != 1.0)
                acq["Zoom"] = format_number(*m.zoom_magnification) + "x";
            if (!m.modality_flags.empty()) acq["Modality"] = join(m.modality_flags, ", ");
        }
        if (!entries.empty()) acq["Channels"] = join(entries, ", ");
        if (md.microscope_name) acq["Microscope"] = *md.microscope_name;

        const Nd2Attributes& at = f.attributes();
        // Prefers the significant bits, so 12-bit data stored in 16-bit words reads as "12-bit".
        const int64_t bits = at.bits_per_component_significant > 0 ? at.bits_per_component_significant
                                                                    : at.bits_per_component_in_memory;
        if (bits > 0) acq["Bit depth"] = std::to_string(bits) + "-bit";
        if (at.width_px > 0 && at.height_px > 0)
            acq["Tile size"] = std::to_string(at.width_px) + " x " + std::to_string(at.height_px) + " px";

        const auto& text = f.text_info();
        const std::string* date = find_text(text, "date");
        if (!date) date = find_text(text, "Date");
        if (date) acq["Acquired"] = *date;
        const std::string* optics = find_text(text, "optics");
        if (!optics) optics = find_text(text, "Optics");
        // The free text stands in only when no channel gave an objective, and only if its first
        // line is under 120 bytes.
        if (optics && !acq.contains("Objective")) {
            const std::string line = trim(first_line(*optics));
            if (!line.empty() && line.size() < 120) acq["Optics"] = line;
        }
        const std::string* software = find_text(text, "appVersion");
        if (!software) software = find_text(text, "description");
        if (software) {
            const std::string line = trim(first_line(*software));
            if (!line.empty()) acq["Software"] = line;
        }

        for (const Nd2ExperimentLoop& loop : f.experiment()) {
            if (loop.parameters.empty()) continue;
            const std::string type = lower(loop.type);
            const OrderedJson& p = loop.parameters;
            // Matches on the lowercased name: "zstackloop" contains z and "netimeloop" contains
            // time, while "xyposloop" and "customloop" match neither and are ignored. If several
            // loops match, the last one wins.
            if (type.find('z') != std::string::npos) {
                if (p.contains("stepUm")) acq["Z step"] = format_number(p["stepUm"].get<double>()) + " \u00b5m";
            } else if (type.find("time") != std::string::npos || type == "t") {
                if (p.contains("periodMs")) {
                    const double ms = p["periodMs"].get<double>();
                    // The unit is chosen before rounding: 90000 ms gives "1.5 min", 2500 ms gives
                    // "2.5 s", and 59999 ms gives "60.0 s".
                    if (ms >= 60000) acq["Time interval"] = format_fixed(ms / 60000.0, 1) + " min";
                    else if (ms >= 1000) acq["Time interval"] = format_fixed(ms / 1000.0, 1) + " s";
                    else acq["Time interval"] = format_fixed(ms, 0) + " ms";
                }
                const char* key = p.contains("count") ? "count" : (p.contains("loops") ? "loops" : nullptr);
                if (key) acq["Time points"] = std::to_string(p[key].get<int64_t>());
            }
        }
    } catch (const std::exception&) {
        // Keep what was gathered before the failure.
    }
    if (!acq.contains("Acquired")) {
        try {
            const Nd2FrameMetadata fm = f.frame_metadata(0);
            // Used when the text items held no date: the first frame's Julian day number is shown
            // as it is, not converted to a calendar date.
            if (!fm.channels.empty() && fm.channels[0].time.absolute_julian_day_number)
                acq["Acquired"] = "JD " + format_number(*fm.channels[0].time.absolute_julian_day_number);
        } catch (const std::exception&) {
        }
    }
    return acq;
}

void Nd2Loader::close() {
    // _file is null if nothing was opened or close() already ran. A later pixel read opens the
    // file afresh.
    if (_file) _file->close();
    _file.reset();
    _full.reset();
    BaseLoader::close();
}

}  // namespace lumenfield
