/*
 * Opens a DICOM object either as a whole-slide pyramid or as a stack of frames, and serves planes,
 * regions, the full image and metadata from it. Opening happens once, on first need, and decides
 * which of the two paths later calls take. For a frame stack it fixes the time, focus and channel
 * counts and the map from a position to a frame number, which slice reading and whole-image
 * loading both consult before decoding. For a slide, one level is chosen and remembered, and the
 * dimensions, slices and metadata describe that level. Decoding failures reach the caller as
 * ImageLoadError.
 */
#include "formats/dicom/dicom_loader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/errors.h"
#include "core/memory_detector.h"
#include "core/parallel_for.h"
#include "core/spatial_calibration.h"
#include "core/text.h"
#include "formats/dicom/dicom_dataset.h"
#include "formats/dicom/dicom_frames.h"
#include "formats/dicom/dicom_wsi.h"

namespace lumenfield {

using namespace dicom;

namespace {

constexpr const char* MULTIPLY = "\u00D7";
// In bytes. A text of this length or more is left out whole, not shortened.
constexpr std::size_t MAX_ACQUISITION_TEXT = 200;

std::string missing_decoder_message(int64_t frame, const std::string& transfer_syntax) {
    return "Cannot decode DICOM pixel data (frame " + std::to_string(frame) + ").\n\n" +
           "This file uses a compressed transfer syntax (" + uid_name(transfer_syntax) +
           ") and the decoders for it are needed to display its pixels; this build does not have them.";
}

// The value of a text attribute for the first acquisition group: trimmed, not blank, short.
std::optional<std::string> short_text(const DicomDataSet& ds, uint32_t tag) {
    auto v = ds.display(tag);
    if (!v || v->size() >= MAX_ACQUISITION_TEXT) return std::nullopt;
    return v;
}

// A numeric attribute as written, with zero counting as absent.
std::optional<std::string> nonzero_text(const DicomDataSet& ds, uint32_t tag) {
    auto v = ds.display(tag);
    if (!v) return std::nullopt;
    // Only a value that reads as the number zero is dropped. When number() yields nothing, the
    // text is kept as it is.
    auto n = ds.number(tag);
    if (n && *n == 0.0) return std::nullopt;
    return v;
}

// An attribute without a displayable value adds no key, so an empty object tells the caller to
// leave the group out.
OrderedJson identity_group(const DicomDataSet& ds, const std::vector<std::pair<const char*, uint32_t>>& fields) {
    OrderedJson group = OrderedJson::object();
    for (const auto& [label, tag] : fields)
        if (auto v = ds.display(tag)) group[label] = *v;
    return group;
}

// Tries the sources in a fixed order and returns the first that is present: the shared functional
// groups, the plain PixelSpacing, the imaged volume divided by the matrix size, and last
// ImagerPixelSpacing. Gives nothing when none applies.
std::optional<OrderedJson> calibration_from(const DicomDataSet& ds) {
    // Takes millimetres and returns micrometres: 0.25 becomes 250.
    auto mm = [](double v) { return v * 1000.0; };
    if (const DicomDataSet* shared = ds.first_item(tags::SharedFunctionalGroupsSequence)) {
        if (const DicomDataSet* measures = shared->first_item(tags::PixelMeasuresSequence)) {
            const auto spacing = measures->numbers(tags::PixelSpacing);
            if (spacing.size() >= 2) {
                CalibrationInput in;
                // PixelSpacing gives the distance between rows first and between columns second,
                // so x takes the second value. 0.5\0.25 means 250 um in x and 500 um in y. The
                // same order holds for the other spacings below.
                in.pixel_size_x_um = mm(spacing[1]);
                in.pixel_size_y_um = mm(spacing[0]);
                auto z = measures->number(tags::SpacingBetweenSlices);
                // The shared item may lack the slice distance while the top level of the object
                // has it.
                if (!z) z = ds.number(tags::SpacingBetweenSlices);
                if (z) in.pixel_size_z_um = mm(*z);
                in.source = "DICOM SharedFunctionalGroups PixelSpacing";
                return normalize_spatial_calibration(in);
            }
        }
    }
    if (const auto spacing = ds.numbers(tags::PixelSpacing); spacing.size() >= 2) {
        CalibrationInput in;
        in.pixel_size_x_um = mm(spacing[1]);
        in.pixel_size_y_um = mm(spacing[0]);
        // The slice thickness serves as the z step here; gaps or overlap between slices are not
        // considered.
        if (auto z = ds.number(tags::SliceThickness)) in.pixel_size_z_um = mm(*z);
        in.source = "DICOM PixelSpacing";
        return normalize_spatial_calibration(in);
    }
    {
        auto w = ds.number(tags::ImagedVolumeWidth), h = ds.number(tags::ImagedVolumeHeight);
        auto cols = ds.number(tags::TotalPixelMatrixColumns), rows = ds.number(tags::TotalPixelMatrixRows);
        if (w && h && cols && rows) {
            CalibrationInput in;
            // The physical width spread over the columns: 15 mm over 60000 columns is 0.00025 mm,
            // or 0.25 um. With a count of zero or less the axis stays unset instead of being
            // divided by it.
            if (*cols > 0) in.pixel_size_x_um = mm(*w / *cols);
            if (*rows > 0) in.pixel_size_y_um = mm(*h / *rows);
            // DICOM states this depth in micrometres already, unlike the width and height, so it
            // is not converted.
            if (auto d = ds.number(tags::ImagedVolumeDepth)) in.pixel_size_z_um = *d;
            in.source = "DICOM ImagedVolume";
            return normalize_spatial_calibration(in);
        }
    }
    // This spacing is measured at the detector, not in the patient, so magnification is still in
    // it; it is used only when nothing better is present.
    if (const auto spacing = ds.numbers(tags::ImagerPixelSpacing); spacing.size() >= 2) {
        CalibrationInput in;
        in.pixel_size_x_um = mm(spacing[1]);
        in.pixel_size_y_um = mm(spacing[0]);
        in.source = "DICOM ImagerPixelSpacing";
        return normalize_spatial_calibration(in);
    }
    return std::nullopt;
}

// Collects the general fields first and then those that suit the modality. An exception ends the
// collection, but the entries already stored are returned, so the order of the steps decides what
// survives a damaged attribute.
OrderedJson acquisition_from(const DicomDataSet& ds) {
    OrderedJson acq = OrderedJson::object();
    try {
        const std::pair<const char*, uint32_t> texts[] = {
            {"Station", tags::StationName},          {"Protocol", tags::ProtocolName},
            {"Body part", tags::BodyPartExamined},   {"Comments", tags::ImageComments},
            {"Contrast agent", tags::ContrastBolusAgent}, {"Patient age", tags::PatientAge},
            {"Image type", tags::ImageType},         {"Software", tags::SoftwareVersions}};
        for (const auto& [label, tag] : texts)
            if (auto v = short_text(ds, tag)) acq[label] = *v;
        if (auto frames = ds.integer(tags::NumberOfFrames); frames && *frames > 1)
            acq["Frames"] = std::to_string(*frames);
        // A window needs both values; one alone is not shown.
        auto center = ds.display(tags::WindowCenter), width = ds.display(tags::WindowWidth);
        if (center && width) acq["Window"] = "C " + *center + " / W " + *width;

        // Upper case lets the comparisons below match however the file writes the modality.
        const std::string modality = upper(ds.string(tags::Modality).value_or(""));
        // Values equal to zero are skipped along with absent ones.
        auto with_unit = [&](const char* label, uint32_t tag, const char* unit) {
            if (auto v = nonzero_text(ds, tag)) acq[label] = *v + unit;
        };
        if (modality == "CT") {
            with_unit("Tube voltage", tags::KVP, " kVp");
            with_unit("Tube current", tags::XRayTubeCurrent, " mA");
            with_unit("Exposure time", tags::ExposureTime, " ms");
            with_unit("Exposure", tags::Exposure, " mAs");
            with_unit("Slice thickness", tags::SliceThickness, " mm");
            with_unit("Kernel", tags::ConvolutionKernel, "");
            with_unit("Recon diameter", tags::ReconstructionDiameter, " mm");
        } else if (modality == "MR") {
            with_unit("Field strength", tags::MagneticFieldStrength, " T");
            with_unit("Echo time (TE)", tags::EchoTime, " ms");
            with_unit("Repetition time (TR)", tags::RepetitionTime, " ms");
            with_unit("Inversion time (TI)", tags::InversionTime, " ms");
            with_unit("Flip angle", tags::FlipAngle, "\u00B0");
            // PulseSequenceName is consulted only when SequenceName gives nothing.
            if (auto s = nonzero_text(ds, tags::SequenceName)) acq["Sequence"] = *s;
            else if (auto p = nonzero_text(ds, tags::PulseSequenceName)) acq["Sequence"] = *p;
            with_unit("Slice thickness", tags::SliceThickness, " mm");
        } else if (modality == "SM" || modality == "XC") {
            std::optional<std::string> illumination, objective;
            // Over several optical paths the last one that names an illumination or a lens wins.
            // Within one path the first named lens is taken, as the break leaves only the inner
            // loop.
            for (const auto& path : ds.items(tags::OpticalPathSequence)) {
                if (const DicomDataSet* code = path->first_item(tags::IlluminationTypeCodeSequence))
                    if (auto m = code->display(tags::CodeMeaning)) illumination = m;
                for (const auto& lens : path->items(tags::LensesCodeSequence)) {
                    if (auto m = lens->display(tags::CodeMeaning)) {
                        objective = m;
                        break;
                    }
                }
            }
            if (illumination) acq["Illumination"] = *illumination;
            if (objective) acq["Objective"] = *objective;
        }
        if (auto bits = ds.integer(tags::BitsStored); bits && *bits != 0)
            acq["Bit depth"] = std::to_string(*bits) + "-bit";
    } catch (const std::exception&) {
        // Keep what was gathered.
    }
    return acq;
}

}  // namespace

// Only hands the path on; the object is parsed by the first call that reaches _open().
DicomLoader::DicomLoader(const std::string& file_path) : BaseLoader(file_path) {}
DicomLoader::~DicomLoader() = default;

// Returns the first level that meets both the side limit and the budget, so the sizes must run
// from largest to smallest for the result to be the sharpest one that fits. When none fits, the
// last level is returned even though it exceeds a limit; an empty list gives 0.
int DicomLoader::choose_wsi_level(const std::vector<std::pair<int64_t, int64_t>>& sizes, double budget_bytes,
                                  int64_t bytes_per_pixel) {
    if (sizes.empty()) return 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const auto [w, h] = sizes[i];
        // Computed in double, so large sides cannot overflow. A colour level of 10000 x 10000
        // needs 300,000,000 bytes times the factor.
        const double need = static_cast<double>(w) * static_cast<double>(h) * static_cast<double>(bytes_per_pixel) *
                            WSI_MEMORY_FACTOR;
        if (w <= MAX_WSI_LEVEL_SIDE && h <= MAX_WSI_LEVEL_SIDE && need <= budget_bytes) return static_cast<int>(i);
    }
    return static_cast<int>(sizes.size() - 1);
}

// _opened is set only at the end, so after a failure the next call tries the whole opening again.
void DicomLoader::_open() {
    if (_opened) return;
    _report_progress(10, "Reading DICOM header...");
    try {
        _file = DicomFile::open(file_path);
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to open DICOM file: ") + e.what());
    }
    _report_progress(20, "Analyzing DICOM structure...");
    const DicomDataSet& ds = _file->dataset();
    // Either sign is enough to try the slide path. _single_file rules it out for a picture that
    // read_associated_image() opens, which must be read as plain frames.
    const bool candidate = ds.string(tags::SOPClassUID) == WSI_SOP_CLASS_UID || ds.has(tags::TotalPixelMatrixRows);
    if (candidate && !_single_file) {
        try {
            _wsi = DicomWsiSlide::open(file_path);
            // Set only after the open succeeded; if it throws, the flag stays false and
            // _init_standard() runs below.
            _is_wsi = true;
        } catch (const std::exception&) {
            _wsi.reset();  // the standard path reads the file alone
        }
    }
    if (_is_wsi) {
        const WsiLevelInfo base = _wsi->level(0);
        _columns = base.width;
        _rows = base.height;
        // When level 0 reports no usable size, the total matrix size in the picked file's own
        // header is used.
        if (_columns <= 0 || _rows <= 0) {
            _columns = ds.integer(tags::TotalPixelMatrixColumns).value_or(0);
            _rows = ds.integer(tags::TotalPixelMatrixRows).value_or(0);
        }
        _samples = ds.integer(tags::SamplesPerPixel).value_or(3);
        _colour = _wsi->colour();
        _dtype = _wsi->dtype();
        // A slide has a single time point and focus position here; only its channels vary.
        _n_t = _n_z = 1;
        _n_c = _wsi->channel_count();
    } else {
        _init_standard();
    }
    _opened = true;
    _report_progress(40, "DICOM file parsed");
}

// Fills the state of the frame path. The size checks come before the frame index is built, and
// _number_of_frames must be set before either map builder runs, since both maps depend on it.
void DicomLoader::_init_standard() {
    const DicomDataSet& ds = _file->dataset();
    const FrameGeometry g = FrameGeometry::from(*_file, ds);
    _rows = g.rows;
    _columns = g.columns;
    _samples = g.samples;
    _colour = _samples >= 3;
    _dtype = g.dtype();
    if (_rows == 0 || _columns == 0) throw CorruptedFileError("DICOM file has zero-size image dimensions");
    // Rows and Columns are 16-bit values; larger ones (written with a wider value representation)
    // cannot describe a real frame.
    if (_rows > MAX_FRAME_SIDE || _columns > MAX_FRAME_SIDE)
        throw CorruptedFileError("DICOM file has invalid image dimensions: " + std::to_string(_rows) + " rows, " +
                                 std::to_string(_columns) + " columns");
    // An absent, zero or negative count is taken as one frame.
    _number_of_frames = std::max<int64_t>(1, ds.integer(tags::NumberOfFrames).value_or(1));
    _frames = std::make_unique<FrameIndex>(_file, g, _number_of_frames);
    // The per-frame items are used only when there is exactly one for each frame; with any other
    // number they could not be matched to frames by position, so the counts in the header decide
    // instead.
    const auto& per_frame = ds.items(tags::PerFrameFunctionalGroupsSequence);
    if (ds.has(tags::PerFrameFunctionalGroupsSequence) &&
        static_cast<int64_t>(per_frame.size()) == _number_of_frames)
        _build_functional_group_map(ds);
    else
        _build_sequential_map(ds);
}

// Replaces each frame's time, focus and channel by the index of that value among the distinct
// ones, in order of first appearance, not sorted. Frames with focus 0, 5, 0 and channels 1, 1, 2
// give two focus positions and two channels with keys 0, 2 and 1; key 3 has no frame, and
// _mapped_frame() reports it as empty.
void DicomLoader::_build_functional_group_map(const DicomDataSet& ds) {
    const auto& items = ds.items(tags::PerFrameFunctionalGroupsSequence);
    std::vector<double> focus_values, time_values;
    std::vector<std::string> channel_ids;
    // A linear search with exact comparison: focus values that differ in the last digit become
    // separate positions.
    auto index_of = [](auto& list, const auto& v) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i] == v) return static_cast<int64_t>(i);
        list.push_back(v);
        return static_cast<int64_t>(list.size() - 1);
    };
    struct Triple {
        int64_t t, z, c;
    };
    // Kept aside first, because the map keys need the final axis sizes, which are known only after
    // the last item.
    std::vector<Triple> triples;
    triples.reserve(items.size());
    for (const auto& item : items) {
        double focus = 0.0;
        // Component 2 of the patient position is z.
        if (const DicomDataSet* pos = item->first_item(tags::PlanePositionSequence))
            if (auto v = pos->number(tags::ImagePositionPatient, 2)) focus = *v;
        // Read second, so a slide z offset replaces a patient position when an item has both.
        if (const DicomDataSet* slide = item->first_item(tags::PlanePositionSlideSequence))
            if (auto v = slide->number(tags::ZOffsetInSlideCoordinateSystem)) focus = *v;
        std::string channel = "0";
        if (const DicomDataSet* path = item->first_item(tags::OpticalPathIdentificationSequence))
            if (auto v = path->string(tags::OpticalPathIdentifier)) channel = *v;
        double time = 0.0;
        if (const DicomDataSet* content = item->first_item(tags::FrameContentSequence)) {
            time = content->number(tags::TemporalPositionIndex).value_or(0.0);
            // Without a temporal index, or with an index of 0, the first dimension index stands in
            // for the time.
            if (time == 0.0)
                if (auto d = content->number(tags::DimensionIndexValues, 0)) time = *d;
        }
        triples.push_back({index_of(time_values, time), index_of(focus_values, focus), index_of(channel_ids, channel)});
    }
    _n_t = std::max<int64_t>(1, static_cast<int64_t>(time_values.size()));
    _n_z = std::max<int64_t>(1, static_cast<int64_t>(focus_values.size()));
    _n_c = std::max<int64_t>(1, static_cast<int64_t>(channel_ids.size()));
    _functional_map = true;
    _group_map.clear();
    for (std::size_t i = 0; i < triples.size(); ++i) {
        const auto& tr = triples[i];
        _group_map[(tr.t * _n_z + tr.z) * _n_c + tr.c] = static_cast<int64_t>(i);  // later frames win
    }
}

// Derives the axes from header counts alone. With 120 frames, 4 time points and 10 slices there
// are 120 / 40 = 3 channels; with 4 time points and no slice count there are 30 focus positions;
// with one time point all 120 frames lie along focus, whatever the slice count says.
void DicomLoader::_build_sequential_map(const DicomDataSet& ds) {
    const int64_t frames = _number_of_frames;
    int64_t nz = ds.integer(tags::NumberOfFrames).value_or(frames);
    int64_t nc = 1;
    int64_t nt = ds.integer(tags::NumberOfTemporalPositions).value_or(1);
    nt = std::max<int64_t>(1, nt);
    if (auto slices = ds.integer(tags::NumberOfSlices); slices && *slices != 0) {
        nz = *slices;
    } else if (nt > 1) {
        // Temporal positions without a slice count: the frames are spread over time, so focus
        // takes what is left (F / nT) rather than every frame (which would leave most time
        // points without a frame).
        nz = 1;
    }
    nz = std::max<int64_t>(1, nz);
    if (nt > 1 && nz > 1) {
        // The division rounds down: 125 frames over 4 times and 10 slices still give 3 channels,
        // and the last 5 frames get no position.
        nc = std::max<int64_t>(frames / (nt * nz), 1);
    } else if (nt > 1) {
        nz = std::max<int64_t>(frames / nt, 1);
    } else {
        nz = frames;
    }
    // Counts larger than the frames can fill are cut back: a damaged header cannot claim more
    // positions than there are frames.
    _n_t = std::min(nt, frames);
    _n_z = std::min(nz, frames);
    _n_c = std::min(nc, frames);
    _functional_map = false;
}

// Returns the frame at a position, or nothing when the position is outside the axes or holds no
// frame. load_image() relies on the empty answer to leave gaps.
std::optional<int64_t> DicomLoader::_mapped_frame(int64_t t, int64_t z, int64_t c) const {
    if (t < 0 || z < 0 || c < 0 || t >= _n_t || z >= _n_z || c >= _n_c) return std::nullopt;
    if (_functional_map) {
        auto it = _group_map.find((t * _n_z + z) * _n_c + c);
        if (it == _group_map.end()) return std::nullopt;
        return it->second;
    }
    // z varies fastest, then c, then t.
    const int64_t f = (t * _n_c + c) * _n_z + z;
    if (f >= _number_of_frames) return std::nullopt;
    return f;
}

// Always names a frame, for callers that need some plane to show. Colour frames hold all channels,
// so c is ignored in the lookup. For a position without a frame it computes a number with c
// varying fastest, and takes frame 0 if that lies past the end.
int64_t DicomLoader::_frame_for(int64_t t, int64_t z, int64_t c) const {
    if (auto f = _mapped_frame(t, z, _colour ? 0 : c)) return *f;
    const int64_t f = t * (_n_z * _n_c) + z * _n_c + c;
    return f < _number_of_frames ? f : 0;
}

// Turns every standard exception from the decoder into an ImageLoadError that names the frame. The
// specific handlers have to precede the one for std::exception, their common base. load_image()
// calls this from several threads, so it must not change the loader's state.
Plane DicomLoader::_decode_frame(int64_t frame) const {
    try {
        return _frames->decode(frame);
    } catch (const FrameDecodeError& e) {
        if (e.missing_decoder) throw ImageLoadError(missing_decoder_message(frame, _file->transfer_syntax()));
        throw ImageLoadError("Failed to read DICOM frame " + std::to_string(frame) + ": " + e.what());
    } catch (const std::bad_alloc&) {
        throw ImageLoadError("Failed to read DICOM frame " + std::to_string(frame) + ": out of memory");
    } catch (const std::exception& e) {
        throw ImageLoadError("Failed to read DICOM frame " + std::to_string(frame) + ": " + e.what());
    }
}

bool DicomLoader::is_whole_slide() {
    _open();
    return _is_wsi;
}

// For a slide this is the size of the recommended level, not of the full matrix, so the first call
// also settles which level is shown. The result is kept and returned by later calls.
Dimensions DicomLoader::get_dimensions() {
    if (_dimensions) return *_dimensions;
    _open();
    Dimensions d;
    if (_is_wsi) {
        const int level = get_recommended_level();
        // Keeps the size found at opening in case the level cannot be queried.
        WsiLevelInfo info{_columns, _rows, 0, 0};
        try {
            info = _wsi->level(level);
        } catch (const std::exception&) {
        }
        d = {1, 1, _n_c, info.height, info.width};
    } else {
        // The samples of a colour image count as one channel.
        d = {_n_t, _n_z, _colour ? 1 : _n_c, _rows, _columns};
    }
    _dimensions = d;
    return d;
}

int DicomLoader::get_recommended_level(std::optional<double> memory_budget_gb) {
    _open();
    if (!_is_wsi) return 0;
    // The level shown is chosen once, against the shared safe limit; a caller's own budget gets
    // its own answer and leaves that choice alone.
    if (!memory_budget_gb && _wsi_level) return *_wsi_level;
    // Gigabytes to bytes. The parameter hides the function of the same name, hence the qualified
    // call.
    const double budget = lumenfield::memory_budget_gb(memory_budget_gb, 1.0) * 1024.0 * 1024.0 * 1024.0;
    std::vector<std::pair<int64_t, int64_t>> sizes;
    const int count = _wsi->level_count();
    for (int i = 0; i < count; ++i) {
        try {
            const auto info = _wsi->level(i);
            sizes.emplace_back(info.width, info.height);
        } catch (const std::exception&) {
            // A level that cannot be queried still gets an entry, with the full size, so that
            // positions in the list remain level numbers.
            sizes.emplace_back(_columns, _rows);
        }
    }
    // Colour levels take three bytes a pixel; grey slides one plane per optical path.
    const int64_t bytes_per_pixel = _colour ? 3 : _n_c * static_cast<int64_t>(dtype_size(_dtype));
    const int level = choose_wsi_level(sizes, budget, bytes_per_pixel);
    // Only the answer for the default budget is remembered, since the dimensions and the cached
    // region are tied to it.
    if (!memory_budget_gb) _wsi_level = level;
    return level;
}

int64_t DicomLoader::get_level_count() {
    _open();
    return _is_wsi ? _wsi->level_count() : 1;
}

// Reads the full plane of any level. An object that is not a slide has only level 0, where this
// equals get_slice(). For slides nothing is cached, so each call reads the region anew.
Plane DicomLoader::get_level_slice(int64_t level, int64_t t, int64_t z, int64_t c) {
    check_level_index(level, get_level_count());
    if (!_is_wsi) return get_slice(t, z, c);
    const auto info = _wsi->level(static_cast<int>(level));
    // Checked against the requested level, which may differ in size from the one get_dimensions()
    // describes.
    check_plane_indices(Dimensions{1, 1, _n_c, info.height, info.width}, t, z, c);
    return _read_wsi_region(level, 0, 0, info.width, info.height, c);
}

// Common end of the slide reads; the callers have already checked level, region and indices.
// Running out of memory gets its own message.
Plane DicomLoader::_read_wsi_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t c) {
    NdArray region;
    try {
        region = _wsi->read_region(x, y, static_cast<int>(level), width, height, default_decode_threads());
    } catch (const std::bad_alloc&) {
        throw ImageLoadError("Out of memory loading DICOM WSI. Try closing other applications.");
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to read DICOM WSI region: ") + e.what());
    }
    // Grey regions carry the channels on the first axis and c picks one plane. A colour region is
    // already a single plane, so c has no effect.
    return _colour ? region : region.take(0, c);
}

Plane DicomLoader::read_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t,
                               int64_t z, int64_t c) {
    _open();
    // A plain frame stack leaves the cropping to the general implementation.
    if (!_is_wsi) return PyramidAccess::read_region(level, x, y, width, height, t, z, c);
    const Dimensions d = get_level_dimensions(level);
    check_region(d, x, y, width, height);
    check_plane_indices(d, t, z, c);
    return _read_wsi_region(level, x, y, width, height, c).contiguous();
}

std::optional<TileSize> DicomLoader::level_tile_size(int64_t level) {
    check_level_index(level, get_level_count());  // opens the file
    if (!_is_wsi) return std::nullopt;
    const auto info = _wsi->level(static_cast<int>(level));
    // No tile size is reported for a level whose tile sides are not both positive.
    if (info.tile_width <= 0 || info.tile_height <= 0) return std::nullopt;
    return TileSize{info.tile_width, info.tile_height};
}

Dimensions DicomLoader::get_level_dimensions(int64_t level) {
    check_level_index(level, get_level_count());
    if (!_is_wsi) return get_dimensions();
    const auto info = _wsi->level(static_cast<int>(level));
    return {1, 1, _n_c, info.height, info.width};
}

// Answers from the header data alone, without decoding pixels. Colour planes have a third axis of
// length 3.
SliceInfo DicomLoader::get_level_slice_info(int64_t level) {
    const Dimensions d = get_level_dimensions(level);  // opens the file and checks the level
    if (!_is_wsi) return get_slice_info(0, 0, 0);
    return {_colour ? Shape{d.y, d.x, 3} : Shape{d.y, d.x}, _dtype};
}

// Gives nothing for an object that is not a slide, as distinct from an empty list.
std::optional<std::vector<DicomPyramidLevel>> DicomLoader::get_pyramid_levels() {
    _open();
    if (!_is_wsi) return std::nullopt;
    std::vector<DicomPyramidLevel> levels;
    for (int i = 0; i < _wsi->level_count(); ++i) {
        const auto info = _wsi->level(i);
        levels.push_back({i, info.width, info.height});
    }
    return levels;
}

namespace {

// Every flavour other than LABEL and OVERVIEW becomes a thumbnail, so two pictures may share a
// name.
std::string associated_name(const std::string& flavour) {
    if (flavour == "LABEL") return "label";
    if (flavour == "OVERVIEW") return "macro";
    return "thumbnail";
}

}  // namespace

// The names follow the order of the slide's pictures and may repeat; an object that is not a slide
// has none.
std::vector<std::string> DicomLoader::associated_image_names() {
    _open();
    std::vector<std::string> names;
    if (!_is_wsi) return names;
    for (const auto& flavour : _wsi->associated_images()) names.push_back(associated_name(flavour));
    return names;
}

Plane DicomLoader::read_associated_image(const std::string& name) {
    _open();
    if (_is_wsi) {
        const auto& flavours = _wsi->associated_images();
        // The index serves both the flavours and the paths, so the two lists must run in parallel.
        // With repeated names the first picture is returned.
        for (std::size_t i = 0; i < flavours.size(); ++i) {
            if (associated_name(flavours[i]) != name) continue;
            // The picture is a single image of its own file, read the standard way.
            DicomLoader picture(_wsi->associated_image_paths().at(i));
            // Must be set before get_slice(), which opens the file and decides there how to read
            // it.
            picture._single_file = true;
            return picture.get_slice();
        }
    }
    throw std::invalid_argument("the DICOM file holds no " + name + " image");
}

// Reads the chosen level once and keeps it, so moving between channels costs no further reading.
// If memory runs out, a reduced copy is read and kept instead, together with a note. The returned
// reference is valid until close() drops the region.
const NdArray& DicomLoader::_wsi_region() {
    if (_region) return *_region;
    const int level = get_recommended_level();
    const int threads = default_decode_threads();
    _report_progress(50, "Reading DICOM WSI level " + std::to_string(level) + "...");
    try {
        const auto info = _wsi->level(level);
        // Assigned only when the read succeeds, so the handler below starts with an empty region.
        _region = _wsi->read_region(0, 0, level, info.width, info.height, threads);
    } catch (const std::bad_alloc&) {
        try {
            _region = _wsi->read_thumbnail(MAX_WSI_LEVEL_SIDE, MAX_WSI_LEVEL_SIDE, threads);
            // The plane is now smaller than the level the dimensions describe: say so.
            const auto info = _wsi->level(level);
            // Colour regions are ordered row, column, sample; grey ones channel, row, column.
            const int64_t w = _region->dim(_colour ? 1 : 2), h = _region->dim(_colour ? 0 : 1);
            _reduced_note = "Level " + std::to_string(level) + " (" + std::to_string(info.width) + " x " +
                            std::to_string(info.height) + " pixels) does not fit in memory; a reduced copy of " +
                            std::to_string(w) + " x " + std::to_string(h) + " pixels is shown";
            _report_progress(60, *_reduced_note);
            // Metadata that exists already gets the note now. Otherwise get_metadata() adds it
            // from _reduced_note when it builds the record, so it appears once either way.
            if (_metadata) add_metadata_note(*_metadata, *_reduced_note);
        } catch (const std::bad_alloc&) {
            throw ImageLoadError("Out of memory loading DICOM WSI. Try closing other applications.");
        } catch (const std::exception& e) {
            throw ImageLoadError(std::string("Failed to read DICOM WSI region: ") + e.what());
        }
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to read DICOM WSI region: ") + e.what());
    }
    _report_progress(70, "DICOM WSI level read");
    return *_region;
}

// For a slide this cuts a plane out of the cached region, while a frame is decoded again on each
// call.
Plane DicomLoader::get_slice(int64_t t, int64_t z, int64_t c) {
    const Dimensions d = get_dimensions();
    check_plane_indices(d, t, z, c);
    if (_is_wsi) {
        const NdArray& region = _wsi_region();
        return _colour ? region : region.take(0, c);
    }
    return _decode_frame(_frame_for(t, z, c));
}

SliceInfo DicomLoader::get_slice_info(int64_t t, int64_t z, int64_t c) {
    const Dimensions d = get_dimensions();
    check_plane_indices(d, t, z, c);
    Shape shape = _colour ? Shape{d.y, d.x, 3} : Shape{d.y, d.x};
    if (!_is_wsi) shape = _colour ? Shape{_rows, _columns, 3} : Shape{_rows, _columns};
    return {shape, _dtype};
}

// Builds the full array with the axes time, focus, channel, row and column, plus a sample axis for
// colour, and keeps it for later calls. Slides return the cached region as it is, without time and
// focus axes.
NdArray DicomLoader::load_image() {
    if (_image) return *_image;
    get_dimensions();
    if (_is_wsi) {
        _image = _wsi_region();
        return *_image;
    }
    // A single frame implies a count of one on every axis, so its plane only needs three leading
    // axes of length 1 and no second buffer.
    if (_number_of_frames == 1 && _frames->declared() == 1) {
        Plane p = _decode_frame(0);
        _image = p.expand_dims(0).expand_dims(0).expand_dims(0);
        return *_image;
    }
    // A grey 16-bit frame of 512 x 512 takes 524,288 bytes, so 300 of them need 157,286,400.
    const int64_t plane_bytes = _rows * _columns * (_colour ? 3 : 1) * static_cast<int64_t>(dtype_size(_dtype));
    const int64_t n_c = _colour ? 1 : _n_c;
    // Multiplied as doubles, so large axis counts cannot overflow before the comparison with the
    // budget.
    const double planes = static_cast<double>(_n_t) * static_cast<double>(_n_z) * static_cast<double>(n_c);
    if (planes * static_cast<double>(plane_bytes) > static_cast<double>(frame_byte_budget()))
        throw ImageLoadError("Failed to read DICOM frames: the whole image does not fit in the memory budget");
    Shape shape = _colour ? Shape{_n_t, _n_z, _rows, _columns, 3} : Shape{_n_t, _n_z, _n_c, _rows, _columns};
    // Zeros matter here: a position without a frame gets no job and keeps this value.
    NdArray out = NdArray::zeros(_dtype, shape);
    // Jobs: every (t, z, c) place that has a frame; decoded in parallel, copied into its place.
    struct Job {
        int64_t place, frame;
    };
    // A place counts channels fastest, as the output array does, whereas sequential frames count
    // focus fastest. With 10 focus positions and 3 channels, z = 2, c = 1 is place 7 but frame 12.
    std::vector<Job> jobs;
    for (int64_t t = 0; t < _n_t; ++t)
        for (int64_t z = 0; z < _n_z; ++z)
            for (int64_t c = 0; c < n_c; ++c)
                if (auto f = _mapped_frame(t, z, c)) jobs.push_back({(t * _n_z + z) * n_c + c, *f});
    // Each job writes only its own place and places are distinct, so the threads need no lock on
    // the output.
    parallel_for(jobs.size(), default_decode_threads(), [&](std::size_t k) {
        Plane p = _decode_frame(jobs[k].frame);
        // Relies on decode() returning the geometry's plane shape and sample type, which is
        // exactly plane_bytes long.
        std::memcpy(out.data() + jobs[k].place * plane_bytes, p.data(), static_cast<std::size_t>(plane_bytes));
    });
    _report_progress(70, "DICOM frames decoded");
    _image = out;
    return *_image;
}

// Built on the first request and kept. A note about a reduced copy is added here if the region was
// read earlier.
const MetadataRecord& DicomLoader::get_metadata() {
    if (!_metadata) {
        _metadata = _build_metadata();
        if (_reduced_note) add_metadata_note(*_metadata, *_reduced_note);
    }
    return *_metadata;
}

MetadataRecord DicomLoader::_build_metadata() {
    // Has to come first: it opens the file, and _file is used right after.
    const Dimensions d = get_dimensions();
    const DicomDataSet& ds = _file->dataset();
    MetadataRecord md = MetadataRecord::object();
    md["file_path"] = file_path;
    md["format"] = _is_wsi ? "DICOM WSI" : "DICOM";
    md["dimensions"] = dimensions_record(d);
    md["dimensions_str"] = d.joined(MULTIPLY);

    OrderedJson patient = identity_group(ds, {{"Name", tags::PatientName},
                                              {"ID", tags::PatientID},
                                              {"Sex", tags::PatientSex},
                                              {"Birth Date", tags::PatientBirthDate}});
    // Here and below, a group appears in the record only when it has at least one entry.
    if (!patient.empty()) md["dicom_patient"] = patient;
    OrderedJson study = identity_group(ds, {{"Study", tags::StudyDescription},
                                            {"Series", tags::SeriesDescription},
                                            {"Modality", tags::Modality},
                                            {"Manufacturer", tags::Manufacturer},
                                            {"Model", tags::ManufacturerModelName},
                                            {"Institution", tags::InstitutionName},
                                            {"Study Date", tags::StudyDate},
                                            {"Acquisition", tags::AcquisitionDateTime},
                                            {"Accession", tags::AccessionNumber}});
    if (!study.empty()) md["dicom_study"] = study;
    OrderedJson params = identity_group(ds, {{"Bits Allocated", tags::BitsAllocated},
                                             {"Bits Stored", tags::BitsStored},
                                             {"High Bit", tags::HighBit},
                                             {"Pixel Repr", tags::PixelRepresentation},
                                             {"Samples/Pixel", tags::SamplesPerPixel},
                                             {"Photometric", tags::PhotometricInterpretation},
                                             {"Planar Config", tags::PlanarConfiguration}});
    if (!_file->transfer_syntax().empty()) params["Transfer Syntax"] = to_utf8(uid_name(_file->transfer_syntax()));
    if (!params.empty()) md["dicom_image_params"] = params;
    OrderedJson specimen = OrderedJson::object();
    // Later specimens overwrite earlier ones, so with several the last value of each field is
    // shown.
    for (const auto& item : ds.items(tags::SpecimenDescriptionSequence)) {
        if (auto v = item->display(tags::SpecimenIdentifier)) specimen["Specimen ID"] = *v;
        if (auto v = item->display(tags::SpecimenShortDescription)) specimen["Description"] = *v;
    }
    if (auto v = ds.display(tags::ContainerIdentifier)) specimen["Container"] = *v;
    if (!specimen.empty()) md["dicom_specimen"] = specimen;

    OrderedJson acq = acquisition_from(ds);
    if (!acq.empty()) md["acquisition"] = acq;

    if (_is_wsi) {
        // Always holds a value here, because the object is a slide.
        const auto levels = get_pyramid_levels();
        md["pyramid_levels"] = static_cast<int64_t>(levels->size());
        OrderedJson info = OrderedJson::array();
        for (const auto& l : *levels) info.push_back({{"index", l.index}, {"width", l.width}, {"height", l.height}});
        md["pyramid_info"] = info;
    }

    // Calibration is optional: any failure inside the block leaves it out and the rest of the
    // record stands.
    std::optional<OrderedJson> calibration;
    try {
        if (_is_wsi) {
            // The calibration of the level shown, not of the file that was picked.
            const int level = get_recommended_level();
            calibration = calibration_from(_wsi->level_dataset(level));
            if (!calibration) {
                // The level shown has no calibration of its own, so the picked file's is used and
                // corrected if the widths differ.
                calibration = calibration_from(ds);
                const auto opened_width = ds.number(tags::TotalPixelMatrixColumns);
                if (calibration && opened_width && d.x > 0 && *opened_width != static_cast<double>(d.x) &&
                    (*calibration)["pixel_size_x_um"].is_number()) {
                    // The picked file is another level: scale its pixel size to the level shown.
                    const double f = *opened_width / static_cast<double>(d.x);
                    // Fewer columns over the same area mean larger pixels. A picked file of 20000
                    // columns at 0.5 um and a shown level of 5000 columns give f = 4 and 2 um. The
                    // width ratio is applied to y as well.
                    CalibrationInput in;
                    in.pixel_size_x_um = (*calibration)["pixel_size_x_um"].get<double>() * f;
                    in.pixel_size_y_um = (*calibration)["pixel_size_y_um"].get<double>() * f;
                    // The depth step does not depend on the level's resolution, so it is carried
                    // over unscaled.
                    if (calibration->contains("pixel_size_z_um")) in.pixel_size_z_um = (*calibration)["pixel_size_z_um"];
                    in.source = (*calibration)["source"].get<std::string>();
                    calibration = normalize_spatial_calibration(in);
                }
            }
        } else {
            calibration = calibration_from(ds);
        }
    } catch (const std::exception&) {
        calibration.reset();
    }
    if (calibration) md["spatial_calibration"] = *calibration;
    return md;
}

// Releases the file and the cached pixels and puts the axis counts back to their defaults, so that
// a later call opens the file afresh. The level choice is dropped too and made again against the
// memory budget of that time. _single_file keeps its value, so a reopened associated picture is
// again read as plain frames.
void DicomLoader::close() {
    _wsi.reset();
    _frames.reset();
    _file.reset();
    _group_map.clear();
    _functional_map = false;
    _region.reset();
    _reduced_note.reset();
    _image.reset();
    _wsi_level.reset();
    _opened = false;
    _is_wsi = false;
    _n_t = _n_z = _n_c = 1;
    _rows = _columns = 0;
    _samples = 1;
    _number_of_frames = 1;
    BaseLoader::close();
}

}  // namespace lumenfield
