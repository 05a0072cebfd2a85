/*
 * Opening parses the chosen file and its neighbours, sorts the usable instances by matrix size,
 * groups them into levels and fixes one sample type and channel list for the slide. No pixel is
 * decoded at that point. The first read of a level maps its frames to grid places, and a read then
 * picks the places its region touches and decodes them in parallel into one output array.
 * Instances are owned by Impl and levels only point at them, so both live as long as the slide.
 * The tile map and the frame indexes are built lazily under once flags, because const reads and
 * worker threads share them.
 */
#include "formats/dicom/dicom_wsi.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/parallel_for.h"
#include "core/plane_buffers.h"
#include "core/text.h"
#include "formats/dicom/dicom_frames.h"
#include "formats/format_sniff.h"

namespace lumenfield::dicom {

namespace fs = std::filesystem;

namespace {

constexpr const char* WSI_SOP_CLASS = "1.2.840.10008.5.1.4.1.1.77.1.6";
// Folders with more files than this are not scanned further (a slide has tens of files).
constexpr std::size_t MAX_FOLDER_FILES = 4096;

// Reads just the head of the file, so that open() can pass over unrelated files in the folder
// without parsing them.
bool has_dicm_marker(const fs::path& p) {
    const sniff::FileHead head = sniff::read_head(p.string());
    return sniff::is_dicom_part10(head.bytes.data(), head.bytes.size());
}

// The once_flag makes this neither copyable nor movable, so instances are held by unique_ptr and
// their addresses stay fixed for the pointers in Level.
struct Instance {
    std::string path;
    std::shared_ptr<const DicomFile> file;
    FrameGeometry geometry;
    int64_t frames = 1;
    int64_t frame_offset = 0;  // ConcatenationFrameOffsetNumber
    mutable std::once_flag index_once;
    mutable std::unique_ptr<FrameIndex> index;

    // Several workers may ask for the same instance at once; call_once lets one build the index
    // while the others wait. If building throws, the flag stays unset and the next call tries
    // again. `file`, `geometry` and `frames` must be final before the first call.
    const FrameIndex& frame_index() const {
        std::call_once(index_once, [&] { index = std::make_unique<FrameIndex>(file, geometry, frames); });
        return *index;
    }
};

// A tile that is there: its place (channel, row, column) as (channel * down + row) * across +
// column, the instance number in the level's `instances`, and the frame.
struct TileRef {
    // With across 10 and down 5, channel 1, row 2, column 3 gives (1 * 5 + 2) * 10 + 3 = 73.
    // read() undoes it: 73 % 10 = 3, 73 / 10 % 5 = 2, 73 / 10 / 5 = 1.
    int64_t at = 0;
    int32_t instance = 0;
    int64_t frame = 0;
};

// One pyramid level: the instances that share a total matrix size and a tile size. The instance
// pointers do not own; Impl::instances does.
struct Level {
    WsiLevelInfo info;
    int64_t across = 0;
    int64_t down = 0;
    std::vector<const Instance*> instances;
    // The tiles that are there, by place, one per place; mapped on the first read of the level,
    // so that opening a slide (and `info`) costs nothing per tile.
    mutable std::once_flag tiles_once;
    mutable std::vector<TileRef> tiles;
    // Taken from the first sparse frame with a valid position, while the tiles are mapped; later
    // frames at another z are dropped.
    mutable std::optional<double> focal_plane;  // the z shown of sparse levels
};

// Frames an instance can hold: as declared, but no more than its pixel data has room for (an
// uncompressed frame takes its full size, a compressed one at least an item header).
int64_t frames_held(const DicomFile& file, const FrameGeometry& g, int64_t declared) {
    const auto& loc = file.pixel_data();
    if (!loc) return 0;
    const auto length = static_cast<int64_t>(loc->length);
    // For 256 x 256 RGB frames of 196608 bytes, 1000000 bytes of pixel data have room for 5, so a
    // declared 100 becomes 5. An item header is 8 bytes, hence length / 8 for compressed data. The
    // cap bounds the loops over frames by the size of the data, not by a header value.
    const int64_t room = loc->encapsulated ? length / 8 + 1 : length / std::max<int64_t>(1, g.stored_frame_bytes());
    return std::min(declared, std::max<int64_t>(room, 1));
}

// TotalPixelMatrixColumns and Rows are 32-bit values, a tile's Rows and Columns 16-bit ones.
constexpr int64_t MAX_MATRIX_SIDE = 0xFFFFFFFFLL;
constexpr int64_t MAX_TILE_SIDE = 0xFFFF;

// Identifier of each optical path an instance declares, in order.
std::vector<std::string> optical_paths_of(const DicomDataSet& ds) {
    // The result is never empty, so callers may take front(). An item without an identifier is
    // named by its position, and a larger declared count is filled up the same way, to at most
    // 1024: one item "A" with 3 declared gives "A", "1", "2".
    std::vector<std::string> ids;
    for (const auto& item : ds.items(tags::OpticalPathSequence))
        ids.push_back(item->string(tags::OpticalPathIdentifier).value_or(std::to_string(ids.size())));
    const int64_t declared = ds.integer(tags::NumberOfOpticalPaths).value_or(0);
    for (int64_t i = static_cast<int64_t>(ids.size()); i < std::min<int64_t>(declared, 1024); ++i)
        ids.push_back(std::to_string(i));
    if (ids.empty()) ids.push_back("0");
    return ids;
}

// The frame's own entry wins over the one shared by all frames. With neither, the caller falls
// back to the first path of the instance.
std::optional<std::string> frame_optical_path(const DicomDataSet* per_frame, const DicomDataSet* shared) {
    for (const DicomDataSet* ds : {per_frame, shared}) {
        if (!ds) continue;
        if (const DicomDataSet* id = ds->first_item(tags::OpticalPathIdentificationSequence))
            if (auto v = id->string(tags::OpticalPathIdentifier)) return v;
    }
    return std::nullopt;
}

}  // namespace

// All state of an open slide. open() fills it; afterwards reads change only the lazily built
// parts.
struct DicomWsiSlide::Impl {
    std::vector<std::unique_ptr<Instance>> instances;
    std::deque<Level> levels;  // Level holds a once_flag: it cannot move
    std::vector<std::string> channels;
    std::vector<std::string> associated;
    std::vector<std::string> associated_paths;  // the file of each associated image
    // Colour slides keep a single entry in `channels` and place their tiles in channel 0; the
    // three samples of a pixel lie side by side instead of in planes.
    bool colour = true;
    DType dtype = DType::u8;

    // Returns -1 for an unknown identifier, which place() then drops.
    int channel_index(const std::string& id) const {
        for (std::size_t i = 0; i < channels.size(); ++i)
            if (channels[i] == id) return static_cast<int>(i);
        return -1;
    }
    // Adds an unknown identifier at the end, so the order of first sight becomes the channel order
    // of the output. Used while opening; the place numbers in tiles depend on the list not
    // changing later.
    int channel_of(const std::string& id) {
        if (const int i = channel_index(id); i >= 0) return i;
        channels.push_back(id);
        return static_cast<int>(channels.size() - 1);
    }

    static void place(std::vector<TileRef>& placed, const Level& lv, int64_t channels_count, int32_t inst,
                      int64_t frame, int channel, int64_t col, int64_t row) {
        // Positions come from file headers. Anything outside the grid is dropped here, since it
        // would otherwise wrap into the number of another tile.
        if (channel < 0 || channel >= channels_count || col < 0 || row < 0 || col >= lv.across || row >= lv.down) return;
        placed.push_back({(channel * lv.down + row) * lv.across + col, inst, frame});
    }

    // Every reader of `tiles` has to come through here, so that the map is built exactly once
    // before it is used. If mapping throws, the next call maps again.
    const std::vector<TileRef>& tiles_of(const Level& lv) const {
        std::call_once(lv.tiles_once, [&] { map_tiles(lv); });
        return lv.tiles;
    }

    // Gives each usable frame of the level a place in the grid, either from its running number or
    // from its recorded position. It is const but writes the level's mutable fields, so it must
    // run under tiles_once.
    void map_tiles(const Level& lv) const {
        std::vector<TileRef> placed;
        const auto nch = static_cast<int64_t>(channels.size());
        for (std::size_t n = 0; n < lv.instances.size(); ++n) {
            const Instance& in = *lv.instances[n];
            const DicomDataSet& ds = in.file->dataset();
            const auto paths = optical_paths_of(ds);
            const auto& per_frame = ds.items(tags::PerFrameFunctionalGroupsSequence);
            const DicomDataSet* shared = ds.first_item(tags::SharedFunctionalGroupsSequence);
            const std::string organisation = upper(ds.string(tags::DimensionOrganizationType).value_or(""));
            bool sparse = organisation == "TILED_SPARSE";
            // Without a declared organisation, a slide position in the first per-frame item
            // decides that the frames are placed by position.
            if (organisation.empty() && !per_frame.empty()) {
                const DicomDataSet* f0 = per_frame.front().get();
                sparse = f0->first_item(tags::PlanePositionSlideSequence) != nullptr;
            }
            const int32_t inst = static_cast<int32_t>(n);
            if (!sparse) {
                const int64_t focal = std::max<int64_t>(1, ds.integer(tags::TotalPixelMatrixFocalPlanes).value_or(1));
                const int64_t plane_tiles = lv.across * lv.down;
                for (int64_t f = 0; f < in.frames; ++f) {
                    // `f` counts within this file and is what the decoder needs; `g` counts
                    // through the whole concatenation and sets the place.
                    const int64_t g = f + in.frame_offset;
                    const int64_t tile = g % plane_tiles;
                    const int64_t z = (g / plane_tiles) % focal;
                    // Frames run through columns, rows, focal planes and then optical paths. With
                    // 4 x 3 tiles and 2 focal planes, g = 29 gives tile 29 % 12 = 5, z = 29 / 12 %
                    // 2 = 0 and path 29 / 24 = 1, so row 1, column 1 of the second path.
                    const int64_t path = g / (plane_tiles * focal);
                    // Only the first focal plane is shown, and frames past the last known path
                    // have no channel to go to.
                    if (z != 0 || path >= static_cast<int64_t>(paths.size())) continue;
                    // Paths are matched by identifier, not by number, because another instance may
                    // list them in a different order. Colour slides show the first path only.
                    const int channel = colour ? (path == 0 ? 0 : -1) : channel_index(paths[path]);
                    place(placed, lv, nch, inst, f, channel, tile % lv.across, tile / lv.across);
                }
                continue;
            }
            // A frame without a per-frame item has no position, so the shorter of the two counts
            // ends the loop.
            const int64_t count = std::min<int64_t>(in.frames, static_cast<int64_t>(per_frame.size()));
            for (int64_t f = 0; f < count; ++f) {
                const DicomDataSet* item = per_frame[static_cast<std::size_t>(f)].get();
                const DicomDataSet* pos = item->first_item(tags::PlanePositionSlideSequence);
                if (!pos) continue;
                auto cpos = pos->integer(tags::ColumnPositionInTotalImagePixelMatrix);
                auto rpos = pos->integer(tags::RowPositionInTotalImagePixelMatrix);
                // Positions count from 1, so zero, negative and absent values leave the frame out.
                if (!cpos || !rpos || *cpos < 1 || *rpos < 1) continue;
                const double z = pos->number(tags::ZOffsetInSlideCoordinateSystem).value_or(0.0);
                // The choice is stored in the level, not per instance, so all files of the level
                // show the same plane. A missing z counts as 0, and the comparison is exact.
                if (!lv.focal_plane) lv.focal_plane = z;
                if (z != *lv.focal_plane) continue;
                const std::string id = frame_optical_path(item, shared).value_or(paths.front());
                const int channel = colour ? (id == paths.front() ? 0 : -1) : channel_index(id);
                // Turns a pixel position into a tile number: with tiles 256 wide, column 513 gives
                // 512 / 256 = 2.
                place(placed, lv, nch, inst, f, channel, (*cpos - 1) / lv.info.tile_width, (*rpos - 1) / lv.info.tile_height);
            }
        }
        // One tile per place: the first one placed wins.
        std::stable_sort(placed.begin(), placed.end(), [](const TileRef& a, const TileRef& b) { return a.at < b.at; });
        // std::unique keeps the first of each run, and the stable sort left equal places in the
        // order they were placed, so the earlier instance and then the earlier frame wins.
        // Uniqueness matters in read(): it counts tiles to see whether the region is covered, and
        // two workers must not write the same pixels.
        placed.erase(std::unique(placed.begin(), placed.end(), [](const TileRef& a, const TileRef& b) { return a.at == b.at; }),
                     placed.end());
        lv.tiles = std::move(placed);
    }

    // Reads columns x0 + k * step of rows y0 + j * step into an output of out_w x out_h.
    NdArray read(const Level& lv, int64_t x0, int64_t y0, int64_t out_w, int64_t out_h, int64_t step,
                 int threads) const {
        const int64_t nch = static_cast<int64_t>(channels.size());
        const int64_t bytes = out_w * out_h * (colour ? 3 : nch) * static_cast<int64_t>(dtype_size(dtype));
        // Checked before the buffer is taken, so an oversized request fails with the slide's own
        // error and allocates nothing.
        if (bytes > frame_byte_budget()) throw WsiOutOfMemory();
        PlaneBuffer buffer;
        try {
            buffer = take_plane_buffer(colour ? DType::u8 : dtype, colour ? Shape{out_h, out_w, 3} : Shape{nch, out_h, out_w});
        } catch (const std::bad_alloc&) {
            throw WsiOutOfMemory();
        }
        NdArray out = std::move(buffer.array);
        // The slide background: white for colour, zero for grey.
        auto paint_background = [&] {
            // Only the array was moved out of `buffer`, so its `zeroed` flag still holds here. A
            // grey buffer that came zeroed is already background and needs no second pass.
            if (colour || !buffer.zeroed) std::memset(out.data(), colour ? 255 : 0, out.nbytes());
        };
        // An empty output has no last row or column, and the range sums below would go wrong with
        // out_w - 1 = -1.
        if (out_w == 0 || out_h == 0) {
            paint_background();
            return out;
        }

        const int64_t tw = lv.info.tile_width, th = lv.info.tile_height;
        // Source position of the last sample taken, not the end of the covered area. With x0 =
        // 100, out_w = 300, step 1 and tiles 256 wide, x_last is 399 and the columns run from 0 to
        // 1.
        const int64_t x_last = x0 + (out_w - 1) * step, y_last = y0 + (out_h - 1) * step;
        const int64_t c0 = x0 / tw, c1 = std::min(lv.across - 1, x_last / tw);
        const int64_t r0 = y0 / th, r1 = std::min(lv.down - 1, y_last / th);
        // One tile to decode. Tasks have different places, so workers write separate parts of the
        // output without a lock.
        struct Task {
            int64_t channel, row, col;
            std::size_t tile;  // in the level's tiles
        };
        std::vector<Task> tasks;
        // Mapped here, before the workers start; they then only read the list.
        const std::vector<TileRef>& tiles = tiles_of(lv);
        for (std::size_t k = 0; k < tiles.size(); ++k) {
            // Undoes the place number of TileRef.
            const int64_t at = tiles[k].at, c = at % lv.across, r = at / lv.across % lv.down, ch = at / lv.across / lv.down;
            if (ch < (colour ? 1 : nch) && r >= r0 && r <= r1 && c >= c0 && c <= c1) tasks.push_back({ch, r, c, k});
        }
        // Tiles that are not there show the slide background; when every tile is there, the
        // tiles cover the whole output and the background need not be painted first.
        const auto all_tiles = static_cast<std::size_t>((colour ? 1 : nch) * (r1 - r0 + 1) * (c1 - c0 + 1));
        if (tasks.size() != all_tiles) paint_background();

        const std::size_t elem = dtype_size(dtype);
        parallel_for(tasks.size(), threads, [&](std::size_t k) {
            const Task& t = tasks[k];
            const TileRef& tile_ref = tiles[t.tile];
            const Instance& in = *lv.instances[static_cast<std::size_t>(tile_ref.instance)];
            const int64_t tile_x = t.col * tw, tile_y = t.row * th;
            const int64_t spp = colour ? 3 : 1;
            // First pixel of the channel's plane. Colour tiles are in channel 0, so it is 0 for
            // them.
            const int64_t plane = t.channel * out_h * out_w;
            auto* dst = reinterpret_cast<unsigned char*>(out.data());
            // A whole 8-bit JPEG tile inside the region is decoded in its place: no tile
            // buffer, no copy.
            const FrameGeometry& fg = in.frame_index().geometry();
            // The tile must lie wholly inside the region, as the decoder writes all of it, and its
            // geometry must match the output sample for sample. Tiles cut by the region's edge
            // take the copying way below.
            if (step == 1 && elem == 1 && fg.rows == th && fg.columns == tw && fg.samples == spp &&
                tile_x >= x0 && tile_y >= y0 && tile_x + tw <= x0 + out_w && tile_y + th <= y0 + out_h) {
                auto* at = out.data() + (plane + (tile_y - y0) * out_w + (tile_x - x0)) * spp;
                // The last argument is the length of an output row in bytes, which equals its
                // samples because elem is 1. On false the tile goes through the general decode
                // below.
                if (in.frame_index().decode_into(tile_ref.frame, at, static_cast<std::size_t>(out_w * spp)))
                    return;
            }
            NdArray tile = in.frame_index().decode(tile_ref.frame);
            // The copies below address samples as sy * tw + sx in units of elem, which needs the
            // slide's sample type and rows without gaps.
            if (tile.dtype() != dtype) tile = tile.astype(dtype);
            tile = tile.contiguous();
            const auto* src = reinterpret_cast<const unsigned char*>(tile.data());
            // Output columns whose source lies in this tile.
            const int64_t ox0 = std::max<int64_t>(0, (tile_x - x0 + step - 1) / step);
            const int64_t ox1 = std::min(out_w - 1, (tile_x + tw - 1 - x0) / step);
            const int64_t oy0 = std::max<int64_t>(0, (tile_y - y0 + step - 1) / step);
            const int64_t oy1 = std::min(out_h - 1, (tile_y + th - 1 - y0) / step);
            for (int64_t oy = oy0; oy <= oy1; ++oy) {
                const int64_t sy = y0 + oy * step - tile_y;
                // Unsampled reads copy the whole run of a row at once; sampled ones pick single
                // pixels.
                if (step == 1) {
                    const int64_t sx = x0 + ox0 - tile_x;
                    std::memcpy(dst + ((plane + oy * out_w + ox0) * spp) * elem,
                                src + ((sy * tw + sx) * spp) * elem,
                                static_cast<std::size_t>((ox1 - ox0 + 1) * spp) * elem);
                    continue;
                }
                for (int64_t ox = ox0; ox <= ox1; ++ox) {
                    const int64_t sx = x0 + ox * step - tile_x;
                    std::memcpy(dst + ((plane + oy * out_w + ox) * spp) * elem,
                                src + ((sy * tw + sx) * spp) * elem, static_cast<std::size_t>(spp) * elem);
                }
            }
        });
        return out;
    }
};

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
DicomWsiSlide::~DicomWsiSlide() = default;

// Works in order: collect candidate paths, filter them into volumes, sort, settle the kind and
// channels, then build the levels. Each stage relies on the order the one before it left.
std::unique_ptr<DicomWsiSlide> DicomWsiSlide::open(const std::string& file_path) {
    std::shared_ptr<const DicomFile> chosen;
    try {
        chosen = DicomFile::open(file_path);
    } catch (const std::exception& e) {
        // A chosen file that cannot be parsed stops the opening, unlike a neighbour, which is
        // skipped.
        throw WsiOpenError(e.what());
    }
    const auto series = chosen->dataset().string(tags::SeriesInstanceUID);

    // Candidate files: the chosen one and the DICOM files beside it, in name order.
    std::vector<fs::path> paths;
    std::error_code ec;
    const fs::path chosen_path = fs::absolute(fs::path(file_path), ec);
    const fs::path folder = chosen_path.parent_path();
    // Without a series UID nothing ties the neighbours to this file, so the slide is made from the
    // chosen file alone.
    if (series) {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (paths.size() >= MAX_FOLDER_FILES) break;
            // A separate error code, so that one entry that cannot be examined is skipped without
            // ending the scan through `ec`.
            std::error_code fe;
            if (!it->is_regular_file(fe)) continue;
            if (upper(it->path().filename().string()) == "DICOMDIR") continue;
            paths.push_back(it->path());
        }
    }
    // Directory order is unspecified. Sorting by name settles which duplicate or associated image
    // comes first among the neighbours.
    std::sort(paths.begin(), paths.end());

    auto slide = std::unique_ptr<DicomWsiSlide>(new DicomWsiSlide());
    slide->_impl = std::make_unique<Impl>();
    Impl& im = *slide->_impl;

    std::set<std::string> seen_instances;
    std::vector<std::unique_ptr<Instance>> volumes;
    // Sorts one parsed file into volumes or associated images, or drops it by returning. Files are
    // considered one at a time, and earlier ones win.
    auto consider = [&](const fs::path& p, std::shared_ptr<const DicomFile> file) {
        const DicomDataSet& ds = file->dataset();
        if (series && ds.string(tags::SeriesInstanceUID) != series) return;
        const bool candidate = ds.string(tags::SOPClassUID) == WSI_SOP_CLASS || ds.has(tags::TotalPixelMatrixRows);
        if (!candidate) return;
        // A file without an instance UID is known by its path, so that two such files are not
        // taken for duplicates.
        const std::string sop = ds.string(tags::SOPInstanceUID).value_or(p.string());
        if (!seen_instances.insert(sop).second) return;  // the same instance twice
        const auto image_type = ds.strings(tags::ImageType);
        // The flavour is the third value of ImageType. A missing one is treated like VOLUME and
        // left to the size checks below.
        const std::string flavour = image_type.size() >= 3 ? upper(image_type[2]) : "";
        if (flavour == "LABEL" || flavour == "OVERVIEW" || flavour == "THUMBNAIL") {
            // Keeps the first file of each flavour; the two lists are filled together so their
            // indexes match.
            if (std::find(im.associated.begin(), im.associated.end(), flavour) == im.associated.end()) {
                im.associated.push_back(flavour);
                im.associated_paths.push_back(p.string());
            }
            return;
        }
        if (!flavour.empty() && flavour != "VOLUME") return;
        auto in = std::make_unique<Instance>();
        in->path = p.string();
        in->geometry = FrameGeometry::from(*file, ds);
        in->frames = frames_held(*file, in->geometry, std::max<int64_t>(1, ds.integer(tags::NumberOfFrames).value_or(1)));
        // Clamped so that adding a frame number in map_tiles() cannot overflow.
        in->frame_offset = std::clamp<int64_t>(ds.integer(tags::ConcatenationFrameOffsetNumber).value_or(0), 0, MAX_MATRIX_SIDE);
        // The last use of `file`. `ds` stays valid after the move, because the instance now holds
        // the same DicomFile.
        in->file = std::move(file);
        const int64_t tw = ds.integer(tags::TotalPixelMatrixColumns).value_or(0);
        const int64_t th = ds.integer(tags::TotalPixelMatrixRows).value_or(0);
        // Tile sides are divisors in the grid arithmetic, so zero must not get past this point.
        if (tw <= 0 || th <= 0 || tw > MAX_MATRIX_SIDE || th > MAX_MATRIX_SIDE || in->geometry.rows <= 0 ||
            in->geometry.columns <= 0 || in->geometry.rows > MAX_TILE_SIDE || in->geometry.columns > MAX_TILE_SIDE)
            return;
        if (!in->file->pixel_data()) return;
        volumes.push_back(std::move(in));
    };
    // The chosen file goes first, so it wins over a copy of the same instance beside it.
    consider(chosen_path, chosen);
    for (const auto& p : paths) {
        std::error_code e2;
        // Avoids parsing the chosen file a second time. If the comparison fails, the instance UID
        // check still catches the repeat.
        if (fs::equivalent(p, chosen_path, e2)) continue;
        if (!has_dicm_marker(p)) continue;
        try {
            consider(p, DicomFile::open(p.string()));
        } catch (const std::exception&) {
            // A damaged or foreign file beside the slide does not stop the slide from opening.
        }
    }
    if (volumes.empty()) throw WsiOpenError("the folder holds no whole-slide image levels");

    // The largest instance sets the kind of slide; instances of another kind are left out.
    std::stable_sort(volumes.begin(), volumes.end(), [](const auto& a, const auto& b) {
        // Width, then height, in falling order. Levels are created in this order, so the first is
        // the largest and the last the smallest, which read_thumbnail() depends on.
        const int64_t wa = a->file->dataset().integer(tags::TotalPixelMatrixColumns).value_or(0);
        const int64_t wb = b->file->dataset().integer(tags::TotalPixelMatrixColumns).value_or(0);
        if (wa != wb) return wa > wb;
        const int64_t ha = a->file->dataset().integer(tags::TotalPixelMatrixRows).value_or(0);
        const int64_t hb = b->file->dataset().integer(tags::TotalPixelMatrixRows).value_or(0);
        if (ha != hb) return ha > hb;
        return a->frame_offset < b->frame_offset;  // concatenation parts in order
    });
    const FrameGeometry& base = volumes.front()->geometry;
    im.colour = base.samples >= 3;
    if (!im.colour && base.bits_allocated > 16) throw WsiOpenError("grey slides of more than 16 bits are not supported");
    // Decided by allocated bits: 12-bit samples stored in 16 become u16.
    im.dtype = im.colour ? DType::u8 : (base.bits_allocated > 8 ? DType::u16 : DType::u8);
    for (auto& v : volumes) {
        const FrameGeometry& g = v->geometry;
        // The instance that set the kind always matches itself, so `instances` holds at least one
        // entry after this loop.
        const bool same_kind = (g.samples >= 3) == im.colour &&
                               (im.colour || (g.bits_allocated > 8) == (im.dtype == DType::u16));
        if (!same_kind) continue;
        if (!im.colour)
            for (const auto& id : optical_paths_of(v->file->dataset())) im.channel_of(id);
        // The Instance itself does not move, only its owner; `volumes` is left with null entries
        // and is not used again.
        im.instances.push_back(std::move(v));
    }
    if (im.colour) im.channels = {optical_paths_of(im.instances.front()->file->dataset()).front()};

    for (const auto& inst : im.instances) {
        const DicomDataSet& ds = inst->file->dataset();
        const int64_t w = ds.integer(tags::TotalPixelMatrixColumns).value_or(0);
        const int64_t h = ds.integer(tags::TotalPixelMatrixRows).value_or(0);
        Level* lv = nullptr;
        for (auto& l : im.levels)
            if (l.info.width == w && l.info.height == h) lv = &l;
        if (!lv) {
            im.levels.emplace_back();
            lv = &im.levels.back();
            // The first instance of a matrix size sets the tile size of the level.
            lv->info = {w, h, inst->geometry.columns, inst->geometry.rows};
            // Rounds up so that a partial tile at the edge counts: 1000 pixels in tiles of 256
            // give 1255 / 256 = 4.
            lv->across = (w + lv->info.tile_width - 1) / lv->info.tile_width;
            lv->down = (h + lv->info.tile_height - 1) / lv->info.tile_height;
        }
        // Parts of a level must share its tile size.
        if (inst->geometry.columns != lv->info.tile_width || inst->geometry.rows != lv->info.tile_height) continue;
        // The instance that created the level passes the test above, so no level is empty and
        // level_dataset() may take front().
        lv->instances.push_back(inst.get());
    }
    for (auto& lv : im.levels) {
        // Multiplied as doubles, since two 32-bit sides with tiny tiles could overflow int64_t.
        // Once past this limit, every place number fits easily.
        const double tiles = static_cast<double>(lv.across) * static_cast<double>(lv.down) *
                             static_cast<double>(im.channels.size());
        if (tiles > 1e8) throw WsiOpenError("the slide's tile grid is implausibly large");
    }
    return slide;
}

int DicomWsiSlide::level_count() const { return static_cast<int>(_impl->levels.size()); }

WsiLevelInfo DicomWsiSlide::level(int index) const {
    if (index < 0 || index >= level_count()) throw std::out_of_range("no such level");
    return _impl->levels[static_cast<std::size_t>(index)].info;
}

int DicomWsiSlide::channel_count() const { return _impl->colour ? 1 : static_cast<int>(_impl->channels.size()); }
bool DicomWsiSlide::colour() const { return _impl->colour; }
DType DicomWsiSlide::dtype() const { return _impl->dtype; }
const std::vector<std::string>& DicomWsiSlide::channel_names() const { return _impl->channels; }
const std::vector<std::string>& DicomWsiSlide::associated_images() const { return _impl->associated; }
const std::vector<std::string>& DicomWsiSlide::associated_image_paths() const { return _impl->associated_paths; }

// The reference points into a file held by the slide and must not outlive it.
const DicomDataSet& DicomWsiSlide::level_dataset(int index) const {
    if (index < 0 || index >= level_count()) throw std::out_of_range("no such level");
    return _impl->levels[static_cast<std::size_t>(index)].instances.front()->file->dataset();
}

NdArray DicomWsiSlide::read_region(int64_t x, int64_t y, int level_index, int64_t width, int64_t height,
                                   int threads) const {
    // A negative index becomes a huge unsigned one, so at() throws std::out_of_range for it too.
    const Level& lv = _impl->levels.at(static_cast<std::size_t>(level_index));
    // Coordinates are in pixels of this level, not of the largest one. An empty region is allowed
    // and gives an empty array.
    if (x < 0 || y < 0 || width < 0 || height < 0 || x + width > lv.info.width || y + height > lv.info.height)
        throw std::out_of_range("the region lies outside the level");
    return _impl->read(lv, x, y, width, height, 1, threads);
}

NdArray DicomWsiSlide::read_thumbnail(int64_t max_width, int64_t max_height, int threads) const {
    // At least 1, because both limits are divisors below.
    max_width = std::max<int64_t>(max_width, 1);
    max_height = std::max<int64_t>(max_height, 1);
    const Impl& im = *_impl;
    const int64_t pixel_bytes = (im.colour ? 3 : static_cast<int64_t>(im.channels.size())) *
                                static_cast<int64_t>(dtype_size(im.dtype));
    const double budget = static_cast<double>(frame_byte_budget());
    // Computed in double so that the area of a very large level cannot overflow.
    auto fits = [&](int64_t w, int64_t h) { return static_cast<double>(w) * static_cast<double>(h) * pixel_bytes <= budget; };
    // Levels run from largest to smallest, so the first that fits is the most detailed one.
    for (const Level& lv : im.levels)
        if (lv.info.width <= max_width && lv.info.height <= max_height && fits(lv.info.width, lv.info.height))
            return im.read(lv, 0, 0, lv.info.width, lv.info.height, 1, threads);
    // Sample the smallest level down until it fits both the size and the memory budget.
    const Level& lv = im.levels.back();
    // Both sides share one step, set by the tighter limit. A 5000 x 3000 level with limits of 1024
    // needs 5 and 3, so the step is 5 and the result 1000 x 600.
    int64_t step = std::max<int64_t>(1, std::max((lv.info.width + max_width - 1) / max_width,
                                                 (lv.info.height + max_height - 1) / max_height));
    // Both lambdas see `step` by reference, so each increase in the loop below changes the size
    // they return.
    auto out_w = [&] { return (lv.info.width + step - 1) / step; };
    auto out_h = [&] { return (lv.info.height + step - 1) / step; };
    while (!fits(out_w(), out_h()) && (out_w() > 1 || out_h() > 1)) ++step;
    // If even a single pixel exceeds the budget, the loop has stopped at 1 x 1 and read() throws
    // WsiOutOfMemory.
    return im.read(lv, 0, 0, out_w(), out_h(), step, threads);
}

int default_decode_threads() { return parallel_threads(); }

}  // namespace lumenfield::dicom
