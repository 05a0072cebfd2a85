/*
 * Presents a CZI container as a stack of t, z, c planes plus a pyramid of halved levels. _prepare
 * makes one of two plans: the container's assembled array with its axes reordered, or, if that
 * raises a format error, single sub-blocks sorted into planes. The plan and the memory budget then
 * decide whether the image is read whole or plane by plane. Later calls share the plan, its
 * dimensions and small caches, so methods reach _prepare before using them. Levels above 0 come
 * from stored pyramid sub-blocks where they exist and from halving the level below elsewhere.
 */
#include "formats/czi/czi_loader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "core/errors.h"
#include "core/memory_detector.h"
#include "formats/czi/czi_container.h"
#include "formats/czi/czi_metadata.h"

namespace lumenfield {

namespace {

// Multiplies factor and extents, or returns nothing for a negative extent or an overflow. strided
// counts zero extents as 1, so a zero cannot hide an overflow: {0, 2^40, 2^40} is refused although
// its product is 0. As n does not exceed strided, n cannot overflow either.
std::optional<int64_t> checked_product(const Shape& shape, int64_t factor = 1) {
    int64_t n = factor, strided = factor;
    for (int64_t d : shape) {
        if (d < 0) return std::nullopt;
        const int64_t s = std::max<int64_t>(d, 1);
        if (strided > std::numeric_limits<int64_t>::max() / s) return std::nullopt;
        strided *= s;
        n *= d;
    }
    return n;
}

// An overflow becomes the largest int64, so that comparisons with the budget come out as too
// large.
int64_t saturating_bytes(const Shape& shape, std::size_t item) {
    return checked_product(shape, static_cast<int64_t>(item)).value_or(std::numeric_limits<int64_t>::max());
}

}  // namespace

// Maps a shape of whatever rank to t, z, c, y, x. Extents of 1 at the end are dropped and short
// shapes are filled up in front, so {512, 512, 1} becomes 1, 1, 1, 512, 512.
Dimensions czi_normalized_dimensions(const Shape& shape_in) {
    Shape s = shape_in;
    while (s.size() > 2 && s.back() == 1) s.pop_back();
    while (s.size() < 2) s.insert(s.begin(), 1);
    // A third axis from the end is taken as c, and a fourth as t with z set to 1. With five axes
    // the order is taken as it stands.
    switch (s.size()) {
        case 2: return {1, 1, 1, s[0], s[1]};
        case 3: return {1, 1, s[0], s[1], s[2]};
        case 4: return {s[0], 1, s[1], s[2], s[3]};
        case 5: return {s[0], s[1], s[2], s[3], s[4]};
        default: break;
    }
    // More than five axes: extents of 1 go first, then leading axes are merged. {2, 3, 1, 4, 5,
    // 100, 100} becomes {6, 4, 5, 100, 100}. The merge is row-major, which _assemble_plane and
    // _plane_box rely on when they turn t, z, c back into axis positions.
    Shape r;
    for (int64_t d : s)
        if (d != 1) r.push_back(d);
    while (r.size() < 5) r.insert(r.begin(), 1);
    while (r.size() > 5) {
        // Merge the leading axes, row-major, into one.
        if (r[0] != 0 && r[1] > std::numeric_limits<int64_t>::max() / r[0])
            throw CziError("the image's dimensions " + shape_to_string(shape_in) + " are too large");
        r[1] *= r[0];
        r.erase(r.begin());
    }
    return {r[0], r[1], r[2], r[3], r[4]};
}

// Just remembers the budget; the container is opened by _open on first use.
CziLoader::CziLoader(const std::string& path, std::optional<int64_t> memory_budget_bytes)
    : BaseLoader(path), _budget_override(memory_budget_bytes) {}

CziLoader::~CziLoader() = default;

// Worked out once and then kept, so decisions based on it do not shift while the loader is in use.
// The value is at least 1.
int64_t CziLoader::_budget() {
    if (!_budget_bytes) {
        _budget_bytes = _budget_override ? *_budget_override : get_memory_detector()->get_safe_memory_limit_bytes();
        if (*_budget_bytes <= 0) _budget_bytes = 1;
    }
    return *_budget_bytes;
}

void CziLoader::_open() {
    if (_reader) return;
    _report_progress(10, "Opening CZI file...");
    try {
        auto reader = std::make_unique<CziContainerReader>(file_path);
        reader->set_max_allocation_bytes(_budget());
        // Handed over after the setup has succeeded, so a failed attempt leaves _reader empty and
        // the next call tries again.
        _reader = std::move(reader);
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to load CZI file: ") + reason_of(e));
    }
    _report_progress(25, "CZI file opened");
}

// ------------------------------------------------------------------------------------------------
// Plans

void CziLoader::_plan_assembled() {
    const Shape& cs = _reader->shape();
    const std::string& axes = _reader->axes();
    const DType dtype = _reader->dtype();
    const std::size_t n = cs.size();
    const int64_t samples = cs.back();
    const bool colour = samples == 3 || samples == 4;
    const std::size_t grey_len = colour ? n - 1 : n;

    // T, Z and C keep the slots they occupy but are put in that order among themselves, so that
    // files storing their dimensions in another order (ZEN writes ..., T, C, Z, Y, X) still get
    // time, focus and channel in their places. Everything else works on positions.
    AssembledPlan plan;
    plan.container_shape = cs;
    plan.order.resize(grey_len);
    for (std::size_t i = 0; i < grey_len; ++i) plan.order[i] = static_cast<int>(i);
    std::vector<int> slots, letters;
    for (char letter : {'T', 'Z', 'C'}) {
        const auto p = axes.find(letter);
        if (p != std::string::npos && p < grey_len) letters.push_back(static_cast<int>(p));
    }
    slots = letters;
    std::sort(slots.begin(), slots.end());
    // For axes T, C, Z, Y, X the letters are found at 0, 2, 1 (T, Z, C) and their sorted slots are
    // 0, 1, 2, so order begins 0, 2, 1 and the rest stays in place. order[i] names the container
    // axis that goes to position i.
    for (std::size_t i = 0; i < slots.size(); ++i) plan.order[static_cast<std::size_t>(slots[i])] = letters[i];

    // Every product of extents below (planes, plane size, merged axes) is at most this one.
    if (!checked_product(cs, static_cast<int64_t>(dtype_size(dtype))))
        throw CziError("the image's dimensions " + shape_to_string(cs) + " are too large");
    Shape permuted(grey_len);
    for (std::size_t i = 0; i < grey_len; ++i) permuted[i] = cs[static_cast<std::size_t>(plan.order[i])];
    const Dimensions dims = czi_normalized_dimensions(permuted);

    // A plane is a run of Y * X elements; find the trailing axes that hold exactly one plane.
    const int64_t plane = dims.y * dims.x;
    // Multiplies extents from the end until the product is one plane. For {10, 5, 2, 512, 512, 1}
    // it reaches 262144 at position 3, which leaves {10, 5, 2} as leading axes. The loop goes on
    // while the product stays equal, so extents of 1 just before the plane join it.
    int split = -1;
    int64_t product = 1;
    for (int k = static_cast<int>(grey_len); k >= 0; --k) {
        if (k < static_cast<int>(grey_len)) product *= permuted[static_cast<std::size_t>(k)];
        if (product == plane) {
            split = k;
        } else if (product > plane) {
            break;
        }
    }
    if (split < 0) throw CziError("the image's axes cannot be divided into planes");
    plan.split = split;
    plan.lead_shape.assign(permuted.begin(), permuted.begin() + split);

    // Stored once the checks have passed. Exactly one of _assembled and _fallback is set, and
    // later code tests _assembled to tell them apart.
    _assembled = plan;
    _fallback.reset();
    _dims = dims;
    _dtype = dtype;
    // _stored_samples is what the file holds, _samples what callers get: four stored samples are
    // delivered as three.
    _stored_samples = static_cast<int>(samples);
    _samples = colour ? 3 : 1;
}

// Plans reading sub-block by sub-block for directories that cannot be assembled: picks the
// sub-blocks to use, gives them t, z, c indices and takes the plane size from the first one kept.
void CziLoader::_plan_fallback() {
    const auto& directory = _reader->subblock_directory();
    if (directory.empty()) throw CziError("CZI file contains no sub-blocks");
    FallbackPlan plan;

    // Downscaled pyramid copies would overwrite the full-resolution planes.
    std::set<std::string> full_resolution;
    // Names a plane by its axes and its start in every dimension but X and Y, so tiles of one
    // plane share a key. A pyramid copy is kept only if no full-resolution sub-block has its key.
    auto plane_key = [](const CziDirectoryEntry& e) {
        std::string key = e.axes + ":";
        for (std::size_t i = 0; i < e.axes.size(); ++i)
            if (e.axes[i] != 'X' && e.axes[i] != 'Y') key += std::to_string(e.start[i]) + ",";
        return key;
    };
    for (const auto& e : directory)
        if (!e.is_pyramid_subblock()) full_resolution.insert(plane_key(e));

    // Keep the subblocks of the most common rank (ties: the rank met first).
    std::vector<std::pair<std::size_t, int>> ranks;  // rank, count, in order of first appearance
    for (const auto& e : directory) {
        auto it = std::find_if(ranks.begin(), ranks.end(), [&](const auto& r) { return r.first == e.shape.size(); });
        if (it == ranks.end()) ranks.emplace_back(e.shape.size(), 1);
        else ++it->second;
    }
    std::size_t rank = ranks.front().first;
    int best = ranks.front().second;
    for (const auto& [r, count] : ranks)
        if (count > best) {
            rank = r;
            best = count;
        }
    for (const auto& e : directory)
        if (e.shape.size() == rank && (!e.is_pyramid_subblock() || !full_resolution.count(plane_key(e))))
            plan.entries.push_back(e);
    if (plan.entries.empty()) throw CziError("CZI file contains no sub-blocks");

    // The first kept sub-block sets the axis positions, the sample type and the plane size for the
    // others.
    const CziDirectoryEntry& first = plan.entries.front();
    const std::string letters = "ZCIVT";
    int pos[5];
    std::map<int64_t, int64_t> ranks_of[5];
    for (int k = 0; k < 5; ++k) {
        const auto p = first.axes.find(letters[static_cast<std::size_t>(k)]);
        // -1 marks a dimension that is absent or sits in the last place, which belongs to the
        // samples. Such a dimension counts as a single position 0.
        pos[k] = (p == std::string::npos || p + 1 >= first.axes.size()) ? -1 : static_cast<int>(p);
        std::set<int64_t> values;
        for (const auto& e : plan.entries) values.insert(pos[k] < 0 ? 0 : e.start[static_cast<std::size_t>(pos[k])]);
        int64_t r = 0;
        // Start values become consecutive indices: starts 0, 5 and 10 give 0, 1 and 2, so gaps in
        // the numbering leave no empty planes.
        for (int64_t v : values) ranks_of[k][v] = r++;
    }
    auto index_of = [&](int k, const CziDirectoryEntry& e) {
        return ranks_of[k].at(pos[k] < 0 ? 0 : e.start[static_cast<std::size_t>(pos[k])]);
    };
    const int64_t nZ = static_cast<int64_t>(ranks_of[0].size()), nC = static_cast<int64_t>(ranks_of[1].size()),
                  nI = static_cast<int64_t>(ranks_of[2].size()), nV = static_cast<int64_t>(ranks_of[3].size()),
                  nT = static_cast<int64_t>(ranks_of[4].size());
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const auto& e = plan.entries[i];
        plan.items.push_back({i, index_of(4, e), index_of(0, e),
                              index_of(1, e) * (nI * nV) + index_of(2, e) * nV + index_of(3, e)});
    }

    // Plane size and sample type from the first kept subblock: extent-1 axes removed, then
    // leading axes reduced to their first element.
    const int samples = first.samples();
    const bool colour = samples == 3 || samples == 4;
    // This has to reduce a shape the way _reduce_subblock_plane reduces pixels, or the planes
    // would not fit the dimensions set here.
    Shape s(first.shape.begin(), first.shape.end() - 1);
    if (!colour && samples != 1) s.push_back(samples);
    Shape r;
    for (int64_t d : s)
        if (d != 1) r.push_back(d);
    while (r.size() > 2) r.erase(r.begin());
    while (r.size() < 2) r.insert(r.begin(), 1);

    if (!checked_product({nT, nZ, nC, nI, nV, r[0], r[1], samples}, static_cast<int64_t>(dtype_size(first.dtype()))))
        throw CziError("the image's dimensions are too large");
    _fallback = std::move(plan);
    _assembled.reset();
    _dims = {nT, nZ, nC * nI * nV, r[0], r[1]};
    _dtype = first.dtype();
    _stored_samples = samples;
    _samples = colour ? 3 : 1;
}

// Size of a plane as handed out, so a dropped fourth sample is not counted.
int64_t CziLoader::_plane_bytes() const {
    return saturating_bytes({_dims.y, _dims.x, _samples}, dtype_size(_dtype));
}

// ------------------------------------------------------------------------------------------------
// Reading

NdArray CziLoader::_read_whole() {
    const bool colour = _samples == 3;
    Shape target = {_dims.t, _dims.z, _dims.c, _dims.y, _dims.x};
    if (colour) target.push_back(3);
    if (_assembled) {
        NdArray whole = _reader->asarray();
        std::vector<int> order = _assembled->order;
        // The plan's order leaves out the colour axis, so it is added here, in last place.
        if (colour) order.push_back(static_cast<int>(whole.ndim()) - 1);
        NdArray view = whole.transpose(order);
        if (colour && _stored_samples == 4) view = view.slice(view.ndim() - 1, 0, 3);
        return view.reshape(target);
    }
    // Zeros show wherever no sub-block supplies pixels. Where several share a plane, later ones
    // overwrite earlier ones.
    NdArray out = NdArray::zeros(_dtype, target);
    for (const auto& item : _fallback->items) {
        CziSubBlock sb = _reader->read_subblock(_fallback->entries[item.entry]);
        NdArray plane = _reduce_subblock_plane(_reader->subblock_data(sb, true));
        if (plane.dim(0) > _dims.y || plane.dim(1) > _dims.x)
            throw CziError("sub-block plane of shape " + shape_to_string(plane.shape()) +
                           " is larger than the first sub-block plane " + shape_to_string({_dims.y, _dims.x}));
        // take and slice give views into out, so copying to dst fills the image. A smaller plane
        // lands in the top left corner.
        NdArray dst = out.take(0, item.t).take(0, item.z).take(0, item.c).slice(0, 0, plane.dim(0)).slice(1, 0, plane.dim(1));
        czi_copy_into(plane, dst);
    }
    return out;
}

// Brings a sub-block's pixels to (y, x), or (y, x, 3) for colour: extents of 1 are removed, the
// first element is taken of surplus leading axes and missing axes are put back in front.
NdArray CziLoader::_reduce_subblock_plane(const NdArray& data) const {
    const bool colour = _samples == 3;
    NdArray v = data;
    if (colour) {
        if (v.ndim() < 1 || (v.dim(-1) != 3 && v.dim(-1) != 4))
            throw CziError("grey sub-block in a colour image");
        // Starts before the sample axis and counts down, so removing an axis does not shift those
        // still to be visited.
        for (int a = v.ndim() - 2; a >= 0; --a)
            if (v.dim(a) == 1) v = v.take(a, 0);
        while (v.ndim() - 1 > 2) v = v.take(0, 0);
        while (v.ndim() - 1 < 2) v = v.expand_dims(0);
        if (v.dim(-1) == 4) v = v.slice(v.ndim() - 1, 0, 3);
        return v;
    }
    v = v.squeeze();
    while (v.ndim() > 2) v = v.take(0, 0);
    while (v.ndim() < 2) v = v.expand_dims(0);
    return v;
}

// Returns the buffer for one plane, reusing the previous memory when type and shape match. The
// contents are not cleared.
NdArray& CziLoader::_reusable_buffer(DType dtype, const Shape& shape) {
    // A use count above 1 means that a plane handed out earlier still refers to this memory.
    // Overwriting it would change the caller's pixels, so a new buffer is made instead.
    const bool shared = _buffer.valid() && _buffer.owner().use_count() > 1;
    if (shared || !_buffer.valid() || _buffer.dtype() != dtype || _buffer.shape() != shape) {
        // The old buffer is let go before the new one is allocated, so that this loader does not
        // hold both at once.
        _buffer = NdArray();
        const int64_t bytes = saturating_bytes(shape, dtype_size(dtype));
        if (bytes > _budget())
            throw CziError("one plane needs " + std::to_string(bytes) + " bytes, more than the memory budget of " +
                           std::to_string(_budget()) + " bytes");
        _buffer = NdArray::empty(dtype, shape);
    }
    return _buffer;
}

// Reads one plane of the assembled array by asking the container for a box of extent 1 along the
// leading axes.
NdArray CziLoader::_assemble_plane(int64_t t, int64_t z, int64_t c) {
    const AssembledPlan& plan = *_assembled;
    const Shape& cs = plan.container_shape;
    const std::size_t n = cs.size();
    const bool colour = _samples == 3;
    // Row-major index of the plane among the leading axes.
    int64_t p = (t * _dims.z + z) * _dims.c + c;
    std::vector<int64_t> lead(plan.lead_shape.size(), 0);
    for (std::size_t j = lead.size(); j-- > 0;) {
        lead[j] = p % plan.lead_shape[j];
        p /= plan.lead_shape[j];
    }
    std::vector<int64_t> begin(n, 0);
    Shape extent = cs;
    for (std::size_t j = 0; j < lead.size(); ++j) {
        // lead is in the plan's order, begin and extent in the container's; plan.order translates
        // between them.
        const auto axis = static_cast<std::size_t>(plan.order[j]);
        begin[axis] = lead[j];
        extent[axis] = 1;
    }
    NdArray& region = _reusable_buffer(_dtype, extent);
    _reader->read_region_into(begin, region);
    std::vector<int> order = plan.order;
    if (colour) order.push_back(static_cast<int>(n) - 1);
    NdArray view = region.transpose(order);
    if (colour && _stored_samples == 4) view = view.slice(view.ndim() - 1, 0, 3);
    Shape target = {_dims.y, _dims.x};
    if (colour) target.push_back(3);
    return view.reshape(target);
}

NdArray CziLoader::_fallback_plane(int64_t t, int64_t z, int64_t c) {
    Shape shape = {_dims.y, _dims.x};
    if (_samples == 3) shape.push_back(3);
    NdArray& out = _reusable_buffer(_dtype, shape);
    // The buffer may still hold the previous plane, which would show through where no sub-block
    // covers.
    if (out.nbytes()) std::memset(out.data(), 0, out.nbytes());
    for (const auto& item : _fallback->items) {
        if (item.t != t || item.z != z || item.c != c) continue;
        CziSubBlock sb = _reader->read_subblock(_fallback->entries[item.entry]);
        NdArray plane = _reduce_subblock_plane(_reader->subblock_data(sb, true));
        if (plane.dim(0) > _dims.y || plane.dim(1) > _dims.x)
            throw CziError("sub-block plane of shape " + shape_to_string(plane.shape()) +
                           " is larger than the first sub-block plane " + shape_to_string({_dims.y, _dims.x}));
        czi_copy_into(plane, out.slice(0, 0, plane.dim(0)).slice(1, 0, plane.dim(1)));
    }
    return out;
}

// Estimates the peak memory of _read_whole, which _prepare compares with the budget.
int64_t CziLoader::_whole_bytes() {
    if (_assembled) {
        const int64_t n = _reader->nbytes();
        // Reordering axes or dropping alpha copies the assembled array once.
        bool copies = _stored_samples == 4;
        for (std::size_t i = 0; i < _assembled->order.size(); ++i)
            copies = copies || _assembled->order[i] != static_cast<int>(i);
        // The array and its copy exist together, hence twice the size. When doubling would
        // overflow, n alone is returned, which is already enormous.
        return copies && n < std::numeric_limits<int64_t>::max() / 2 ? 2 * n : n;
    }
    return saturating_bytes({_dims.t, _dims.z, _dims.c, _dims.y, _dims.x, _samples}, dtype_size(_dtype));
}

// Works in two stages: the plan is made once, and the pixels are read when whole is set and the
// image fits the budget. _whole_pending records that the second stage is still open, so asking for
// dimensions first costs no reading.
void CziLoader::_prepare(bool whole) {
    if (_prepared && !(whole && _whole_pending)) return;
    _open();
    try {
        if (!_prepared) {
            _report_progress(30, "Reading image data...");
            try {
                _plan_assembled();
            } catch (const CziFormatError&) {
                _report_progress(40, "Assembling sub-blocks...");
                _plan_fallback();
            }
            // Has to follow the plan, since the size depends on which plan was made.
            _on_demand = _whole_bytes() > _budget();
            _whole_pending = !_on_demand;
            // A mosaic of a few tiles far apart is mostly empty: its planes are never assembled
            // whole on the way to a plane (regions read only the tiles they touch).
            int64_t stored = 0;
            for (const auto& e : _reader->subblock_directory()) {
                if (e.is_pyramid_subblock()) continue;
                const int64_t b = saturating_bytes(e.shape, dtype_size(e.dtype()));
                stored = b > std::numeric_limits<int64_t>::max() - stored ? std::numeric_limits<int64_t>::max() : stored + b;
            }
            // Sparse means that the full-resolution sub-blocks hold less than a quarter of the
            // image: 200 MB stored for an image of 1000 MB qualifies, 300 MB does not.
            _sparse = stored < _whole_bytes() / 4;
            _prepared = true;
        }
        if (whole && _whole_pending) {
            try {
                _image = _read_whole();
            } catch (const CziFormatError&) {
                // A format error can also appear while pixels are read. The fallback plan is then
                // tried once; if it was already in use, the error goes on to the caller.
                if (_fallback) throw;
                _report_progress(40, "Assembling sub-blocks...");
                _plan_fallback();
                // The fallback plan offers one level, so a count made for the assembled plan no
                // longer holds.
                _level_count.reset();
                if (_whole_bytes() <= _budget()) _image = _read_whole();
                else _on_demand = true;
            }
            _whole_pending = false;
        }
        _report_progress(60, "Normalizing dimensions...");
    } catch (const std::exception& e) {
        // Everything decided so far is undone, so a later call starts from the beginning and does
        // not meet half a plan. The reader stays open.
        _image.reset();
        _assembled.reset();
        _fallback.reset();
        _on_demand = false;
        _prepared = false;
        _whole_pending = false;
        _level_count.reset();
        throw ImageLoadError(std::string("Failed to read image data from CZI file: ") + reason_of(e));
    }
    _report_progress(70, "Image data loaded");
}

// Gives region and level methods the dimensions from the plan alone, without reading pixels.
Dimensions CziLoader::_region_dimensions() {
    if (_dimensions) return *_dimensions;
    try {
        _prepare(false);
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to read dimensions from CZI file: ") + reason_of(e));
    }
    return _dims;
}

// ------------------------------------------------------------------------------------------------
// Contract

NdArray CziLoader::load_image() {
    _prepare();
    // _image stays empty when the plan chose reading on demand.
    if (!_image) {
        throw ImageLoadError("Failed to read image data from CZI file: the whole image needs more than the memory "
                             "budget of " + std::to_string(_budget()) + " bytes; read it plane by plane");
    }
    return *_image;
}

bool CziLoader::reads_planes_on_demand() {
    // Called for its effect: _on_demand has no meaning before the plan exists.
    get_dimensions();
    return _on_demand;
}

Dimensions CziLoader::get_dimensions() {
    if (_dimensions) return *_dimensions;
    // Outside the try block, so a file that cannot be opened is reported as ImageLoadError and not
    // as CorruptedFileError.
    _open();
    try {
        _prepare(false);  // the plan only: dimensions never read pixels
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to read dimensions from CZI file: ") + reason_of(e));
    }
    _dimensions = _dims;
    return *_dimensions;
}

// Returns a view into the whole image when that is held; otherwise reads the one plane and
// remembers it, so that asking for it again costs nothing.
Plane CziLoader::get_slice(int64_t t, int64_t z, int64_t c) {
    const Dimensions d = get_dimensions();
    check_plane_indices(d, t, z, c);
    // A dense image that fits the budget is read whole once, on the first plane asked for.
    if (!_sparse) _prepare(true);
    if (_image) return _image->take(0, t).take(0, z).take(0, c);
    const auto index = std::make_tuple(t, z, c);
    if (_last_index && *_last_index == index) return _last_plane;
    // Cleared before reading, so a failure cannot leave an index that points to the wrong plane.
    // Dropping _last_plane also gives up this loader's own reference, without which
    // _reusable_buffer would take its memory for shared.
    _last_index.reset();
    _last_plane = NdArray();
    try {
        if (_plane_bytes() > _budget())
            throw CziError("one plane needs " + std::to_string(_plane_bytes()) + " bytes, more than the memory budget of " +
                           std::to_string(_budget()) + " bytes");
        _last_plane = _assembled ? _assemble_plane(t, z, c) : _fallback_plane(t, z, c);
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to read image data from CZI file: ") + reason_of(e));
    }
    _last_index = index;
    return _last_plane;
}

// ------------------------------------------------------------------------------------------------
// Levels

namespace {

// Division rounding towards minus infinity, for b above 0: -6 by 4 gives -2, where plain division
// gives -1.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Side length divided by 2^level and rounded up: 1001 gives 501 at level 1 and 251 at level 2.
// Levels from 62 on are handled apart because the sum and the shift would leave the range of
// int64.
int64_t level_side(int64_t side, int64_t level) {
    return level >= 62 ? std::min<int64_t>(side, 1) : (side + (int64_t{1} << level) - 1) >> level;
}

}  // namespace

// Counts levels until the longer side fits LEVEL_TILE_SIDE, or further if the file stores deeper
// layers. The fallback plan has level 0 only.
int64_t CziLoader::_levels() {
    if (_level_count) return *_level_count;
    const Dimensions d = _region_dimensions();
    int64_t count = 1;
    if (_assembled) {
        while (count < 62 && std::max(level_side(d.x, count - 1), level_side(d.y, count - 1)) > LEVEL_TILE_SIDE) ++count;
        try {
            for (const auto& tile : _reader->pyramid_tiles()) count = std::max<int64_t>(count, tile.layer + 1);
        } catch (const std::exception&) {
            // A directory that cannot describe its pyramid still has the levels made from level 0.
        }
    }
    _level_count = count;
    return count;
}

int64_t CziLoader::get_level_count() { return _levels(); }

double CziLoader::level_downsample(int64_t level) {
    check_level_index(level, _levels());
    return static_cast<double>(int64_t{1} << level);
}

Dimensions CziLoader::get_level_dimensions(int64_t level) {
    check_level_index(level, _levels());
    // Just x and y shrink; t, z and c are the same on each level.
    Dimensions d = _region_dimensions();
    d.x = level_side(d.x, level);
    d.y = level_side(d.y, level);
    return d;
}

SliceInfo CziLoader::get_level_slice_info(int64_t level) {
    // Comes first because it makes the plan that sets _samples and _dtype.
    const Dimensions d = get_level_dimensions(level);
    Shape shape = {d.y, d.x};
    if (_samples == 3) shape.push_back(3);
    return {shape, _dtype};
}

Plane CziLoader::get_level_slice(int64_t level, int64_t t, int64_t z, int64_t c) {
    const Dimensions d = get_level_dimensions(level);
    if (level == 0) return get_slice(t, z, c);
    check_plane_indices(d, t, z, c);
    const SliceInfo info = get_level_slice_info(level);
    // Checked before read_region starts, so an oversized level is refused with a message that
    // names it.
    if (saturating_bytes(info.shape, dtype_size(info.dtype)) > _budget())
        throw ImageLoadError("Failed to read image data from CZI file: level " + std::to_string(level) +
                             " needs more than the memory budget of " + std::to_string(_budget()) + " bytes");
    return read_region(level, 0, 0, d.x, d.y, t, z, c);
}

// Finds the container axes that hold the plane's rows and columns. The result is empty when Y or X
// is missing or their extents differ from the planned plane; callers then cannot cut a rectangle
// along those axes. Needs the assembled plan.
std::optional<std::pair<std::size_t, std::size_t>> CziLoader::_plane_yx() {
    const Shape& cs = _assembled->container_shape;
    const std::string& axes = _reader->axes();
    const auto ya = axes.find('Y'), xa = axes.find('X');
    if (ya == std::string::npos || xa == std::string::npos || cs[ya] != _dims.y || cs[xa] != _dims.x)
        return std::nullopt;
    return std::pair{ya, xa};
}

// The box of one plane in container axes, found by the same row-major decomposition as in
// _assemble_plane. Callers narrow it along Y and X or compare pyramid tiles with it.
std::pair<std::vector<int64_t>, Shape> CziLoader::_plane_box(int64_t t, int64_t z, int64_t c) const {
    const AssembledPlan& plan = *_assembled;
    int64_t p = (t * _dims.z + z) * _dims.c + c;
    std::vector<int64_t> begin(plan.container_shape.size(), 0);
    Shape extent = plan.container_shape;
    for (std::size_t j = plan.lead_shape.size(); j-- > 0;) {
        const auto axis = static_cast<std::size_t>(plan.order[j]);
        begin[axis] = p % plan.lead_shape[j];
        extent[axis] = 1;
        p /= plan.lead_shape[j];
    }
    return {std::move(begin), std::move(extent)};
}

Plane CziLoader::read_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t, int64_t z,
                             int64_t c) {
    const Dimensions d = get_level_dimensions(level);
    check_region(d, x, y, width, height);
    check_plane_indices(d, t, z, c);
    if (level == 0) return _level0_region(x, y, width, height, t, z, c);
    try {
        return _level_region(level, x, y, width, height, t, z, c);
    } catch (const LumenfieldError&) {
        throw;
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to read image data from CZI file: ") + reason_of(e));
    }
}

NdArray CziLoader::_level0_region(int64_t x, int64_t y, int64_t width, int64_t height, int64_t t, int64_t z,
                                  int64_t c) {
    // Held whole, or read subblock by subblock: the rectangle is cut from the plane. Otherwise only
    // the subblocks it touches are read (a loader that only reads regions never reads the whole).
    if (_image || !_assembled) return PyramidAccess::read_region(0, x, y, width, height, t, z, c);
    // The plane's box as _assemble_plane makes it, cut down to the rectangle along Y and X.
    const auto yx = _plane_yx();
    if (!yx) return PyramidAccess::read_region(0, x, y, width, height, t, z, c);
    const auto [ya, xa] = *yx;
    const Shape& cs = _assembled->container_shape;
    const bool colour = _samples == 3;
    auto [begin, extent] = _plane_box(t, z, c);
    // The axes keep their container positions here; the transpose further down brings them into
    // the plan's order.
    begin[ya] = y;
    extent[ya] = height;
    begin[xa] = x;
    extent[xa] = width;
    try {
        NdArray region = _reader->read_region(begin, extent);
        std::vector<int> order = _assembled->order;
        if (colour) order.push_back(static_cast<int>(cs.size()) - 1);
        NdArray view = region.transpose(order);
        if (colour && _stored_samples == 4) view = view.slice(view.ndim() - 1, 0, 3);
        Shape target = {height, width};
        if (colour) target.push_back(3);
        // Made contiguous first, as a transposed or sliced view does not have its elements in a
        // row for the reshape.
        return view.contiguous().reshape(target);
    } catch (const std::exception& e) {
        throw ImageLoadError(std::string("Failed to read image data from CZI file: ") + reason_of(e));
    }
}

// Decodes one pyramid sub-block, keeping the last few used. A hit moves to the back of the list
// and the front one is dropped when the list is full, so the least recently used goes first.
NdArray CziLoader::_pyramid_plane(const CziDirectoryEntry& entry, int64_t level) {
    const std::pair<int32_t, int64_t> key{entry.file_part, entry.file_position};
    for (auto it = _pyramid_cache.begin(); it != _pyramid_cache.end(); ++it) {
        if (it->first != key) continue;
        auto hit = std::move(*it);
        _pyramid_cache.erase(it);
        _pyramid_cache.push_back(std::move(hit));
        return _pyramid_cache.back().second;
    }
    // A pyramid sub-block is used only when it holds the image's pixels (sample type and colour
    // layout) and stores no more than its layer's share of its logical size.
    if (entry.dtype() != _dtype || entry.samples() != _stored_samples)
        throw CziFormatError("a pyramid sub-block holds " + std::string(dtype_name(entry.dtype())) + " pixels of " +
                             std::to_string(entry.samples()) + " samples, the image " + dtype_name(_dtype) +
                             " pixels of " + std::to_string(_stored_samples));
    if (const auto yx = _plane_yx()) {
        const auto [ya, xa] = *yx;
        const int64_t f = int64_t{1} << level;
        auto fits = [&](std::size_t a) {
            // One pixel beyond the rounded-up share is allowed: 1000 logical pixels at level 3
            // permit 125 + 1 = 126 stored ones.
            return a < entry.stored_shape.size() && a < entry.shape.size() &&
                   entry.stored_shape[a] <= (entry.shape[a] + f - 1) / f + 1;
        };
        if (!fits(ya) || !fits(xa))
            throw CziFormatError("a pyramid sub-block of level " + std::to_string(level) + " stores " +
                                 shape_to_string(entry.stored_shape) + " for a logical size of " +
                                 shape_to_string(entry.shape));
    }
    NdArray plane = _reduce_subblock_plane(_reader->subblock_data(_reader->read_subblock(entry), false));
    // Neighbouring tiles of a view come from the same few pyramid subblocks.
    constexpr std::size_t KEPT = 4;
    if (_pyramid_cache.size() >= KEPT) _pyramid_cache.erase(_pyramid_cache.begin());
    _pyramid_cache.emplace_back(key, plane);
    return plane;
}

// Builds a rectangle of a level in two steps: what stored sub-blocks leave open is halved from the
// level below, then the stored pixels are laid over it. The recursion ends at level 0, and the
// side doubles per step, so 256 pixels at level 3 can need 2048 of level 0.
NdArray CziLoader::_level_region(int64_t level, int64_t x, int64_t y, int64_t width, int64_t height, int64_t t,
                                 int64_t z, int64_t c) {
    if (level == 0) return _level0_region(x, y, width, height, t, z, c);
    const bool colour = _samples == 3;
    Shape shape = {height, width};
    if (colour) shape.push_back(3);
    const int64_t bytes = saturating_bytes(shape, dtype_size(_dtype));
    if (bytes > _budget())
        throw CziError("a region of level " + std::to_string(level) + " needs " + std::to_string(bytes) +
                       " bytes, more than the memory budget of " + std::to_string(_budget()) + " bytes");
    // This layer's pyramid subblocks of this plane that overlap the rectangle, as boxes of the
    // level: a stored pixel is one pixel of the level.
    struct Painted {
        const CziPyramidTile* tile;
        int64_t x0, y0, x1, y1;  // the overlap, in level pixels
        int64_t left, top;        // where the subblock's stored pixels begin
    };
    std::vector<Painted> painted;
    if (const auto yx = _plane_yx()) {
        const auto [ya, xa] = *yx;
        const Shape& cs = _assembled->container_shape;
        const auto [begin, extent] = _plane_box(t, z, c);
        const int64_t f = int64_t{1} << level;
        for (const auto& tile : _reader->pyramid_tiles()) {
            if (tile.layer != level) continue;
            bool in_plane = true;
            // Tests the axes other than X, Y and the last one, which holds the samples: the tile's
            // range has to overlap the plane's box on each of them.
            for (std::size_t i = 0; i + 1 < cs.size() && in_plane; ++i)
                in_plane = i == xa || i == ya ||
                           (tile.offset[i] < begin[i] + extent[i] && tile.offset[i] + tile.entry.shape[i] > begin[i]);
            if (!in_plane) continue;
            // Rounded down so that tiles left of or above the origin are placed by the same rule
            // as the others: offset -6 at level 2 gives -2.
            const int64_t left = floor_div(tile.offset[xa], f), top = floor_div(tile.offset[ya], f);
            Painted p{&tile, std::max(left, x), std::max(top, y),
                      std::min(left + tile.entry.stored_shape[xa], x + width),
                      std::min(top + tile.entry.stored_shape[ya], y + height), left, top};
            if (p.x0 < p.x1 && p.y0 < p.y1) painted.push_back(p);
        }
    }

    // What no subblock of the layer covers comes from the level below, halved.
    const Dimensions below = get_level_dimensions(level - 1);
    auto halved_below = [&](int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
        // Doubling can run past the edge of an odd-sized level. With 1001 columns below, column
        // 500 starts at 1000 and just one column is left, hence the min.
        const int64_t fx = 2 * x0, fy = 2 * y0;
        return halve_plane(_level_region(level - 1, fx, fy, std::min(2 * (x1 - x0), below.x - fx),
                                         std::min(2 * (y1 - y0), below.y - fy), t, z, c));
    };
    if (painted.empty()) return halved_below(x, y, x + width, y + height);
    NdArray out = NdArray::zeros(_dtype, shape);
    // One byte per pixel of the rectangle, set where a stored sub-block will be painted.
    std::vector<uint8_t> covered(static_cast<std::size_t>(width * height), 0);
    for (const auto& p : painted)
        for (int64_t yy = p.y0; yy < p.y1; ++yy)
            std::memset(covered.data() + (yy - y) * width + (p.x0 - x), 1, static_cast<std::size_t>(p.x1 - p.x0));
    // The smallest rectangle around the open pixels. It starts inside out, so ux0 < ux1 holds only
    // if an open pixel was found.
    int64_t ux0 = width, uy0 = height, ux1 = 0, uy1 = 0;
    for (int64_t yy = 0; yy < height; ++yy)
        for (int64_t xx = 0; xx < width; ++xx)
            if (!covered[static_cast<std::size_t>(yy * width + xx)]) {
                ux0 = std::min(ux0, xx);
                ux1 = std::max(ux1, xx + 1);
                uy0 = std::min(uy0, yy);
                uy1 = std::max(uy1, yy + 1);
            }
    // Must come before the stored tiles are painted: this rectangle can include covered pixels,
    // and they would otherwise be overwritten by halved ones.
    if (ux0 < ux1)
        czi_copy_into(halved_below(x + ux0, y + uy0, x + ux1, y + uy1), out.slice(0, uy0, uy1).slice(1, ux0, ux1));
    for (const auto& p : painted) {
        NdArray stored = _pyramid_plane(p.tile->entry, level);
        const int64_t sx0 = p.x0 - p.left, sy0 = p.y0 - p.top;
        // The overlap was worked out from the directory's stored shape, while the decoded plane
        // may be smaller; the slices below must stay within it.
        if (sy0 + (p.y1 - p.y0) > stored.dim(0) || sx0 + (p.x1 - p.x0) > stored.dim(1))
            throw CziFormatError("pyramid sub-block does not match its stored shape");
        czi_copy_into(stored.slice(0, sy0, sy0 + (p.y1 - p.y0)).slice(1, sx0, sx0 + (p.x1 - p.x0)),
                      out.slice(0, p.y0 - y, p.y1 - y).slice(1, p.x0 - x, p.x1 - x));
    }
    return out;
}

SliceInfo CziLoader::get_slice_info(int64_t t, int64_t z, int64_t c) {
    // Needs the plan but no pixels, so shape and type can be asked for before deciding what to
    // read.
    const Dimensions d = get_dimensions();
    check_plane_indices(d, t, z, c);
    Shape shape = {d.y, d.x};
    if (_samples == 3) shape.push_back(3);
    return {shape, _dtype};
}

const MetadataRecord& CziLoader::get_metadata() {
    if (_metadata) return *_metadata;
    _open();
    try {
        const Dimensions d = get_dimensions();
        MetadataRecord record = MetadataRecord::object();
        record["file_path"] = file_path;
        record["format"] = "CZI";
        record["dimensions"] = dimensions_record(d);
        // The bytes are the multiplication sign in UTF-8.
        record["dimensions_str"] = d.joined("\xc3\x97");
        std::optional<std::string> xml;
        try {
            xml = _reader->metadata();
        } catch (const std::exception&) {
        }
        if (xml) {
            if (auto calibration = czi_spatial_calibration(*xml)) record["spatial_calibration"] = *calibration;
            OrderedJson acquisition = czi_acquisition_details(*xml);
            if (!acquisition.empty()) record["acquisition"] = std::move(acquisition);
        }
        // Kept once the record is complete, so a failed attempt leaves nothing half filled behind.
        _metadata = std::move(record);
    } catch (const std::exception& e) {
        throw CorruptedFileError(std::string("Failed to extract metadata from CZI file: ") + reason_of(e));
    }
    return *_metadata;
}

void CziLoader::close() {
    if (_reader) _reader->close();
    _reader.reset();
    _image.reset();
    _assembled.reset();
    _fallback.reset();
    // Has to go together with the reader and the plan: _prepare would otherwise return at once and
    // leave later reads without them.
    _prepared = false;
    _on_demand = false;
    _whole_pending = false;
    _last_index.reset();
    _last_plane = NdArray();
    _buffer = NdArray();
    _level_count.reset();
    // The keys are positions within the file that was open, so the planes are dropped along with
    // its reader.
    _pyramid_cache.clear();
    BaseLoader::close();
}

}  // namespace lumenfield
