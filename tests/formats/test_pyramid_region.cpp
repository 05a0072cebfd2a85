// Region reads through PyramidAccess: the rectangle of a level equals the same rectangle cut from
// the whole level, at every level and at the edges; rectangles not wholly inside are refused; a
// loader without levels is one level 0.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/file_handler.h"
#include "fixtures/svs_fixtures.h"
#include "fixtures/test_support.h"
#include "fixtures/tiff_fixtures.h"
#include "formats/svs_loader.h"
#include "formats/tiff/tiff_loader.h"
#include "core/metadata.h"
#include "core/errors.h"

using namespace lumenfield;
using namespace lumenfield::test;

namespace {

// Position and size in pixels of one level: x counts columns, y counts rows, and x + w and y + h
// lie just past the last pixel. The members are signed so that expect_refused can build an origin
// of -1.
struct Rect {
    int64_t x, y, w, h;
};

// The same rectangle cut from the whole level.
NdArray crop(const NdArray& plane, const Rect& r) { return plane.slice(0, r.y, r.y + r.h).slice(1, r.x, r.x + r.w); }

// Rectangles touching every edge and corner, a single pixel, and the whole level.
std::vector<Rect> rects_for(int64_t width, int64_t height) {
    // The level needs at least 7 columns and 5 rows, or the edge strips would start below zero.
    // The last rectangle stays inside because a third plus a half, each rounded down, is less than
    // the whole: for 203 x 150 it starts at (67, 37), measures 101 x 75 and ends at (168, 112).
    return {{0, 0, width, height},     {0, 0, 1, 1},         {width - 1, height - 1, 1, 1},
            {width - 7, 0, 7, height}, {0, height - 5, width, 5}, {width / 3, height / 4, width / 2, height / 2}};
}

// Compares two ways of reading the same pixels, so it proves that read_region agrees with
// get_level_slice, not that either matches the file. Tests that need the latter compare with
// tifffile, OpenSlide or the source array as well. Plane indices are left at their defaults, so
// other planes need their own checks.
void expect_regions_match(PyramidAccess& pyramid) {
    for (int64_t level = 0; level < pyramid.get_level_count(); ++level) {
        const Dimensions d = pyramid.get_level_dimensions(level);
        // Read once per level and cut repeatedly; a region is compared with this plane and not
        // with another region.
        const NdArray whole = pyramid.get_level_slice(level);
        for (const Rect& r : rects_for(d.x, d.y)) {
            // The helper serves several tests and loops over levels and rectangles, so without the
            // trace a failure would point at one shared line and not say which rectangle broke.
            SCOPED_TRACE("level " + std::to_string(level) + " rect " + std::to_string(r.x) + "," + std::to_string(r.y) +
                         " " + std::to_string(r.w) + "x" + std::to_string(r.h));
            const NdArray region = pyramid.read_region(level, r.x, r.y, r.w, r.h);
            EXPECT_TRUE(same_plane(region, crop(whole, r).copy()));
        }
    }
}

// Checks the bounds on level 0 and then the level index itself. Level 0 must be at least 4 x 4, so
// that each rectangle breaks just the rule it is meant to break.
void expect_refused(PyramidAccess& pyramid) {
    const Dimensions d = pyramid.get_level_dimensions(0);
    // In order: left of the level, above it, one column too far right, one row too far down, no
    // width, no height, and one column wider than the level. With d.x = 203, the third starts at
    // 200 and would end at 204. Empty rectangles count as errors here, not as empty results.
    const std::vector<Rect> outside = {{-1, 0, 4, 4}, {0, -1, 4, 4}, {d.x - 3, 0, 4, 4}, {0, d.y - 3, 4, 4},
                                       {0, 0, 0, 4},  {0, 0, 4, 0},  {0, 0, d.x + 1, 1}};
    for (const Rect& r : outside)
        EXPECT_THROW(pyramid.read_region(0, r.x, r.y, r.w, r.h), std::invalid_argument)
            << r.x << "," << r.y << " " << r.w << "x" << r.h;
    // Levels are numbered from 0, so the count itself is the first index past the end. The 1 x 1
    // rectangle at the origin would fit any level, which leaves the index as the reason for the
    // refusal.
    EXPECT_THROW(pyramid.read_region(pyramid.get_level_count(), 0, 0, 1, 1), std::invalid_argument);
    EXPECT_THROW(pyramid.read_region(-1, 0, 0, 1, 1), std::invalid_argument);
}

}  // namespace

// Writes a two-level slide with different tile sizes per level, then checks the level count before
// the shared helpers and the scale factors rely on it.
TEST(PyramidRegion, TiledSlideRegionsEqualTheLevelCropAtEveryLevel) {
    TempDir tmp;
    const fs::path path = tmp / "slide.svs";
    // Sizes that leave partial tiles on the right and bottom of both levels.
    write_tiff_pages(path, {uncompressed_tiled_page(synthetic_rgb(150, 203, 3), 32),
                            uncompressed_tiled_page(synthetic_rgb(37, 50, 4), 16)});
    SvsLoader loader(path.string());
    PyramidAccess* pyramid = loader_pyramid(loader);
    // The rest of the test dereferences this pointer, so the check has to stop the test and not
    // just record a failure.
    ASSERT_NE(pyramid, nullptr);
    ASSERT_EQ(pyramid->get_level_count(), 2);
    expect_regions_match(*pyramid);
    expect_refused(*pyramid);
    EXPECT_DOUBLE_EQ(pyramid->level_downsample(0), 1.0);
    // The factor is the mean of the height and width ratios, which differ slightly when sizes are
    // rounded: 203 / 50 = 4.06 and 150 / 37 is about 4.054, giving about 4.057 and not a plain 4.
    EXPECT_DOUBLE_EQ(pyramid->level_downsample(1), (203.0 / 50 + 150.0 / 37) / 2);
    // A loader with levels of its own is handed back as the same object, not wrapped in a second
    // accessor.
    EXPECT_EQ(pyramid_access(loader).get(), pyramid);
}

// Covers a plain TIFF whose smaller pages carry the reduced-image mark in their subfile type. The
// levels are taken in page order for as long as each page shrinks.
TEST(PyramidRegion, TiffReducedPagesAreLevels) {
    TempDir tmp;
    const fs::path path = tmp / "pyramid.tif";
    FixturePage base = uncompressed_tiled_page(synthetic_rgb(150, 203, 3), 32);
    FixturePage half = uncompressed_tiled_page(synthetic_rgb(75, 101, 4), 16);
    FixturePage quarter = uncompressed_tiled_page(synthetic_rgb(37, 50, 5), 16);
    // The value 1 is the TIFF NewSubfileType bit for a reduced-resolution image. It has to be set
    // before the pages are written.
    half.subfile_type = quarter.subfile_type = 1;
    // A reduced page that is not smaller ends the pyramid.
    FixturePage not_smaller = uncompressed_tiled_page(synthetic_rgb(40, 60, 6), 16);
    // It carries the same mark as the real levels, so only its size can rule it out: 40 x 60 after
    // 37 x 50 is larger in both directions. That is why three levels are expected from four pages.
    not_smaller.subfile_type = 1;
    write_tiff_pages(path, {base, half, quarter, not_smaller});
    TiffLoader loader(path.string());
    PyramidAccess* pyramid = loader_pyramid(loader);
    ASSERT_NE(pyramid, nullptr);
    ASSERT_EQ(pyramid->get_level_count(), 3);
    // Dimensions run T, Z, C, Y, X. An RGB page counts as one channel; its three samples appear
    // only in the shape of the slice, as the next check shows.
    EXPECT_EQ(pyramid->get_level_dimensions(1), (Dimensions{1, 1, 1, 75, 101}));
    EXPECT_EQ(pyramid->get_level_slice_info(2).shape, (Shape{37, 50, 3}));
    // Each level reports its own tile size, here 32 for the base and 16 for the last level, so
    // code that reads tiles must not carry the size over from level 0.
    EXPECT_EQ(pyramid->level_tile_size(0), (TileSize{32, 32}));
    EXPECT_EQ(pyramid->level_tile_size(2), (TileSize{16, 16}));
    // Compared with the source pixels and not with another read, which ties level 1 to the page it
    // was written from.
    EXPECT_TRUE(same_plane(pyramid->get_level_slice(1), synthetic_rgb(75, 101, 4)));
    expect_regions_match(*pyramid);
    expect_refused(*pyramid);
}

TEST(PyramidRegion, OmeTiffSubIfdLevelsEqualTifffile) {
    TempDir tmp;
    // Two 16-bit channels (tiled, partial edge tiles) and an RGB slide, each plane with two reduced
    // images in its SubIFDs, as tifffile writes OME pyramids; tifffile's levels are the reference.
    run_python("import numpy, tifffile\n"
               "r = numpy.random.default_rng(9)\n"
               "def write(name, data, **kw):\n"
               "    with tifffile.TiffWriter(r'" + tmp.path().string() + "/' + name, ome=True) as w:\n"
               "        w.write(data, subifds=2, tile=(32, 32), **kw)\n"
               "        w.write(data[..., ::2, ::2] if data.ndim == 3 and data.shape[-1] != 3 else data[::2, ::2], subfiletype=1, tile=(32, 32), **kw)\n"
               "        w.write(data[..., ::4, ::4] if data.ndim == 3 and data.shape[-1] != 3 else data[::4, ::4], subfiletype=1, tile=(16, 16), **kw)\n"
               "write('grey.ome.tif', r.integers(0, 65536, size=(2, 150, 203), dtype=numpy.uint16), metadata={'axes': 'CYX'})\n"
               "write('rgb.ome.tif', r.integers(0, 256, size=(150, 203, 3), dtype=numpy.uint8), photometric='rgb')\n"
               "for name in ('grey', 'rgb'):\n"
               "    s = tifffile.TiffFile(r'" + tmp.path().string() + "/' + name + '.ome.tif').series[0]\n"
               "    assert len(s.levels) == 3, len(s.levels)\n"
               "    for k, level in enumerate(s.levels):\n"
               "        numpy.save(r'" + tmp.path().string() + "/%s%d.npy' % (name, k), level.asarray())\n");
    // The script saved level k of each file as the name followed by k, so both the slide and its
    // references are found from this one string.
    for (const std::string name : {"grey", "rgb"}) {
        SCOPED_TRACE(name);
        TiffLoader loader((tmp / (name + ".ome.tif")).string());
        ASSERT_EQ(loader.get_level_count(), 3);
        // The grey file has two channels, each a plane of its own. The RGB file has one, with the
        // samples kept in the last axis.
        const int64_t channels = name == "grey" ? 2 : 1;
        for (int64_t level = 0; level < 3; ++level) {
            const NdArray reference = load_npy(tmp / (name + std::to_string(level) + ".npy"));
            for (int64_t c = 0; c < channels; ++c) {
                // The grey reference is C x Y x X and loses its first axis here, so that in both
                // files axis 0 is rows and axis 1 is columns in the checks below.
                const NdArray plane = name == "grey" ? reference.take(0, c) : reference;
                const Dimensions d = loader.get_level_dimensions(level);
                // Taking every second column rounds up, so 203 columns become 102 and then 51, not
                // 101 and 50. A mismatch stops the test before rectangles are built from wrong
                // sizes.
                ASSERT_EQ(d.y, plane.dim(0));
                ASSERT_EQ(d.x, plane.dim(1));
                EXPECT_TRUE(same_plane(loader.get_level_slice(level, 0, 0, c), plane)) << level << " " << c;
                // Passes the channel explicitly. The helper expect_regions_match would read the
                // default plane only and miss the second channel.
                for (const Rect& r : rects_for(d.x, d.y))
                    EXPECT_TRUE(same_plane(loader.read_region(level, r.x, r.y, r.w, r.h, 0, 0, c), crop(plane, r).copy()))
                        << "level " << level << " channel " << c << " " << r.x << "," << r.y << " " << r.w << "x" << r.h;
            }
        }
        // The script writes the smallest level with 16 x 16 tiles, unlike the 32 x 32 tiles of the
        // two levels above it.
        EXPECT_EQ(loader.level_tile_size(2), (TileSize{16, 16}));
    }
}

namespace {

// Every level and channel of a TIFF loader against tifffile's arrays (level k of file `name` saved
// as {name}{k}.npy: C x Y x X with `channels` > 0, else Y x X [x S]): whole level slices and
// rectangles at the edges, corners and across tiles.
void expect_levels_equal_reference(TiffLoader& loader, const fs::path& dir, const std::string& name, int64_t levels,
                                   int64_t channels) {
    // A failed ASSERT in a helper returns from the helper only, so the calling test goes on with
    // its next file.
    ASSERT_EQ(loader.get_level_count(), levels);
    for (int64_t level = 0; level < levels; ++level) {
        const NdArray reference = load_npy(dir / (name + std::to_string(level) + ".npy"));
        // Zero channels means the reference has no channel axis, yet there is still one plane to
        // check, hence the lower limit of 1.
        for (int64_t c = 0; c < std::max<int64_t>(channels, 1); ++c) {
            const NdArray plane = channels > 0 ? reference.take(0, c) : reference;
            const Dimensions d = loader.get_level_dimensions(level);
            ASSERT_EQ(d.y, plane.dim(0)) << name << " level " << level;
            ASSERT_EQ(d.x, plane.dim(1)) << name << " level " << level;
            EXPECT_TRUE(same_plane(loader.get_level_slice(level, 0, 0, c), plane)) << name << " " << level << " " << c;
            std::vector<Rect> rects = rects_for(d.x, d.y);
            // A rectangle set off from the tile grid. On 203 x 150 it covers columns 29 to 68 and
            // rows 30 to 66, crossing the 32-pixel tile borders at 32 and 64 both ways. On 51 x 38
            // it is cut to 22 x 8 so that it ends at the level's edge.
            rects.push_back({std::min<int64_t>(29, d.x - 1), std::min<int64_t>(30, d.y - 1), std::min<int64_t>(40, d.x - 29),
                             std::min<int64_t>(37, d.y - 30)});
            for (const Rect& r : rects) {
                // On a level of 29 columns or fewer, or 30 rows or fewer, the extra rectangle has
                // no area. The 23 x 17 level of shaped.tif gives a width of 23 - 29 = -6, which
                // read_region would refuse.
                if (r.w <= 0 || r.h <= 0) continue;
                EXPECT_TRUE(same_plane(loader.read_region(level, r.x, r.y, r.w, r.h, 0, 0, c), crop(plane, r).copy()))
                    << name << " level " << level << " channel " << c << " " << r.x << "," << r.y << " " << r.w << "x"
                    << r.h;
            }
        }
    }
}

// Pyramids whose reduced resolutions are series of their own, and files whose later series are
// other scenes. tifffile's arrays are the reference: its levels where it joins the series into a
// pyramid itself, else its series.
const char* const SERIES_PYRAMIDS = R"(
import sys, numpy, tifffile
out = sys.argv[1]
r = numpy.random.default_rng(5)
def native(a):
    return numpy.ascontiguousarray(a.astype(a.dtype.newbyteorder('=')))
def write(name, arrays, ome, reduced, names, **kw):
    with tifffile.TiffWriter('%s/%s' % (out, name), ome=ome) as w:
        for k, a in enumerate(arrays):
            meta = {'axes': 'CYX' if a.ndim == 3 and a.shape[-1] != 3 else 'YXS' if a.ndim == 3 else 'YX'}
            if names[k]:
                meta['Name'] = names[k]
            w.write(a, subfiletype=1 if reduced and k else 0, metadata=meta, **kw)
    t = tifffile.TiffFile('%s/%s' % (out, name))
    levels = t.series[0].levels if len(t.series[0].levels) > 1 else t.series
    for k, s in enumerate(levels):
        numpy.save('%s/%s%d.npy' % (out, name, k), native(s.asarray()))
grey = r.integers(0, 65536, size=(2, 150, 203), dtype=numpy.uint16)
steps = [grey, grey[:, ::2, ::2], grey[:, ::4, ::4]]
# Marked reduced (NewSubfileType), each Image its own name; 16-bit Deflate tiles with the predictor.
write('ome_reduced.ome.tif', steps, True, True, ['slide', None, None], tile=(32, 32), compression='zlib', predictor=True)
# Not marked, but every Image named like the first; strips.
write('ome_named.ome.tif', steps, True, False, ['slide', 'slide', 'slide'], rowsperstrip=16)
# tifffile's own (shaped) series, marked reduced, reduced by 3 each time; RGB tiles.
rgb = r.integers(0, 256, size=(150, 203, 3), dtype=numpy.uint8)
write('shaped.tif', [rgb, rgb[::3, ::3], rgb[::9, ::9]], False, True, [None] * 3, tile=(16, 16), photometric='rgb')
# Other scenes: one of the same size, one of half the size that is not a reduced image.
other = r.integers(0, 65536, size=(2, 150, 203), dtype=numpy.uint16)
write('scenes.ome.tif', [grey, other, grey[:, ::2, ::2]], True, False, ['a', 'b', 'c'], tile=(32, 32))
# Plain pages (no description), one per channel, then a reduced RGB thumbnail and the reduced pages
# of each channel in turn (as multi-channel slide scanners store them); tifffile groups pages of one
# layout itself.
with tifffile.TiffWriter('%s/plain.tif' % out) as w:
    for k, a in enumerate(steps):
        if k == 1:
            w.write(rgb[::4, ::4], subfiletype=1, photometric='rgb', metadata=None)
        for c in range(2):
            w.write(a[c], subfiletype=1 if k else 0, tile=(32, 32), compression='zlib', metadata=None)
for k, s in enumerate(tifffile.TiffFile('%s/plain.tif' % out).series[0].levels):
    numpy.save('%s/plain.tif%d.npy' % (out, k), native(s.asarray()[0]))  # the plane shown: the first page
# The first level sets the factor: a later one that skips a step does not join.
write('gap.ome.tif', [grey, grey[:, ::2, ::2], grey[:, ::8, ::8]], True, True, ['slide', None, None], tile=(32, 32))
)";

}  // namespace

// Each case states how many series should join the first one. Too many levels would mean that
// another scene was taken for a reduced image; too few, that a pyramid was missed.
TEST(PyramidRegion, ReducedSeriesAreLevelsOfTheFirst) {
    const fs::path dir = cached_python_fixtures("series_pyramids", SERIES_PYRAMIDS);
    ASSERT_FALSE(dir.empty());
    struct Case {
        std::string name;
        // Zero channels marks references saved without a channel axis: the RGB file, and
        // plain.tif, of which the script saves the first page of each level only.
        int64_t levels, channels;
        // Tile size of the smallest joined level, or nullopt where the file is stored in strips.
        std::optional<TileSize> top_tile;
    };
    // scenes.ome.tif stays at one level although its third image is half the size of the first.
    // gap.ome.tif stops at two: the first step reduces by 2, but the next goes from 2 to 8, a
    // factor of 4. Only the levels that joined are compared with the saved arrays.
    for (const Case& c : {Case{"ome_reduced.ome.tif", 3, 2, TileSize{32, 32}}, Case{"ome_named.ome.tif", 3, 2, std::nullopt},
                          Case{"shaped.tif", 3, 0, TileSize{16, 16}}, Case{"scenes.ome.tif", 1, 2, TileSize{32, 32}},
                          Case{"gap.ome.tif", 2, 2, TileSize{32, 32}}, Case{"plain.tif", 3, 0, TileSize{32, 32}}}) {
        SCOPED_TRACE(c.name);
        TiffLoader loader((dir / c.name).string());
        // The script names its arrays after the full file name, extension included, as in
        // shaped.tif0.npy, so c.name is passed unchanged.
        expect_levels_equal_reference(loader, dir, c.name, c.levels, c.channels);
        // Asks the last level, so that the tile size is seen to come from the joined series and
        // not only from the first.
        EXPECT_EQ(loader.level_tile_size(c.levels - 1), c.top_tile);
        EXPECT_EQ(loader.get_dimensions().c, c.channels ? c.channels : 1);
        if (c.levels > 1) {
            const Dimensions d0 = loader.get_level_dimensions(0), d1 = loader.get_level_dimensions(1);
            // Worked out from the reported sizes because reduction rounds up. For shaped.tif, 203
            // / 68 and 150 / 50 average to about 2.99, not 3.
            EXPECT_DOUBLE_EQ(loader.level_downsample(1),
                             (static_cast<double>(d0.x) / d1.x + static_cast<double>(d0.y) / d1.y) / 2);
        }
    }
}

namespace {

// Tiled and stripped pages beyond 8-bit contiguous samples, each plane with two reduced images in
// its SubIFDs (as tifffile writes OME pyramids): level k of a file saved as {name}{k}.npy.
const char* const WIDE_SAMPLE_PYRAMIDS = R"(
import sys, numpy, tifffile
out = sys.argv[1]
r = numpy.random.default_rng(11)
def native(a):
    return numpy.ascontiguousarray(a.astype(a.dtype.newbyteorder('=')))
def write(name, data, axes, **kw):
    path = '%s/%s.ome.tif' % (out, name)
    with tifffile.TiffWriter(path, ome=True, byteorder=kw.pop('byteorder', '<')) as w:
        w.write(data, subifds=2, metadata={'axes': axes}, **kw)
        w.write(data[..., ::2, ::2], subfiletype=1, **kw)
        w.write(data[..., ::4, ::4], subfiletype=1, **kw)
    for k, level in enumerate(tifffile.TiffFile(path).series[0].levels):
        a = level.asarray()
        if name.startswith('rgb'):
            a = numpy.moveaxis(a, 0, -1)  # samples last, as planes are handed out
        numpy.save('%s/%s%d.npy' % (out, name, k), native(a))
grey = r.integers(0, 65536, size=(2, 150, 203), dtype=numpy.uint16)
deflate = dict(compression='zlib', predictor=True)
write('u16_deflate', grey, 'CYX', tile=(32, 32), **deflate)
write('u16_deflate_big_endian', grey, 'CYX', tile=(32, 32), byteorder='>', **deflate)
write('u16_deflate_strips', grey, 'CYX', rowsperstrip=16, **deflate)
write('i16_deflate', r.integers(-32768, 32768, size=(150, 203), dtype=numpy.int16), 'YX', tile=(48, 16), **deflate)
write('f32_deflate_big_endian', r.random((150, 203), dtype=numpy.float32), 'YX', tile=(32, 32), compression='zlib',
      byteorder='>')
write('u16_raw_big_endian', grey, 'CYX', tile=(32, 32), byteorder='>')
write('u16_raw_strips_big_endian', grey, 'CYX', rowsperstrip=16, byteorder='>')
write('u16_raw_one_strip', grey, 'CYX')
rgb16 = r.integers(0, 65536, size=(3, 150, 203), dtype=numpy.uint16)
write('rgb16_planar_deflate', rgb16, 'SYX', tile=(32, 32), photometric='rgb', planarconfig='separate', **deflate)
rgb8 = r.integers(0, 256, size=(3, 150, 203), dtype=numpy.uint8)
write('rgb8_planar_deflate', rgb8, 'SYX', tile=(16, 16), photometric='rgb', planarconfig='separate', **deflate)
)";

}  // namespace

// Runs the shared reference check over byte orders, signed and floating samples, strips and planar
// RGB, which the 8-bit contiguous fixtures do not reach. Every file has three levels.
TEST(PyramidRegion, WideAndPlanarSampleRegionsEqualTifffile) {
    const fs::path dir = cached_python_fixtures("wide_sample_pyramids", WIDE_SAMPLE_PYRAMIDS);
    ASSERT_FALSE(dir.empty());
    // The planar RGB files have 0 channels here because the script moves their samples to the last
    // axis, so each reference is already one complete plane.
    for (const auto& [name, channels] : std::vector<std::pair<std::string, int64_t>>{
             {"u16_deflate", 2}, {"u16_deflate_big_endian", 2}, {"u16_deflate_strips", 2}, {"i16_deflate", 0},
             {"f32_deflate_big_endian", 0}, {"u16_raw_big_endian", 2}, {"u16_raw_strips_big_endian", 2}, {"u16_raw_one_strip", 2}, {"rgb16_planar_deflate", 0},
             {"rgb8_planar_deflate", 0}}) {
        SCOPED_TRACE(name);
        TiffLoader loader((dir / (name + ".ome.tif")).string());
        // Unlike the series fixtures, these arrays are named without the .ome.tif extension, so
        // the bare name is passed for them.
        expect_levels_equal_reference(loader, dir, name, 3, channels);
    }
}

// Damages one tile, then reads beside it, through it and from the other channel. The first and
// last reads must succeed, which shows that a region does not decode the whole plane.
TEST(PyramidRegion, ARegionReadsOnlyTheTilesItTouchesAndADamagedTileIsAnError) {
    const fs::path dir = cached_python_fixtures("wide_sample_pyramids", WIDE_SAMPLE_PYRAMIDS);
    ASSERT_FALSE(dir.empty());
    TempDir tmp;
    const fs::path damaged = tmp / "damaged.ome.tif";
    // The fixture folder is shared with the test above under the same key, so the damage goes into
    // a copy in the temporary folder.
    fs::copy_file(dir / "u16_deflate.ome.tif", damaged);
    // The last tile of the first plane (a partial one) overwritten with bytes that are no zlib stream.
    run_python("import tifffile\n"
               "p = tifffile.TiffFile(r'" + damaged.string() + "').pages[0]\n"
               "off, n = p.dataoffsets[-1], p.databytecounts[-1]\n"
               "with open(r'" + damaged.string() + "', 'r+b') as f:\n"
               "    f.seek(off); f.write(bytes([0xff]) * n)\n");
    // Opening must still succeed: the overwrite keeps the tile's offset and byte count, and only
    // its contents change.
    TiffLoader loader(damaged.string());
    const NdArray reference = load_npy(dir / "u16_deflate0.npy").take(0, 0);
    // Away from the damaged tile: read, and right.
    EXPECT_TRUE(same_plane(loader.read_region(0, 0, 0, 150, 100), crop(reference, {0, 0, 150, 100}).copy()));
    // Touching it: a clear error naming the tile.
    try {
        // A plane of 203 x 150 in 32-pixel tiles has 7 columns and 5 rows of tiles. This rectangle
        // covers tile columns 4 to 6 and rows 3 to 4, which includes the last tile, 4 * 7 + 6 =
        // 34. The read before it ends at row 100 and stays in tile rows 0 to 3.
        loader.read_region(0, 150, 100, 53, 50);
        // Reached only if the read returns. An exception of another type is not caught below and
        // fails the test as well.
        ADD_FAILURE() << "no error";
    } catch (const DamagedTileError& e) {
        EXPECT_EQ(e.level(), 0);
        EXPECT_EQ(e.tile(), 34);
        // Searching backwards from position 0 can only match at the start, so this checks a
        // prefix. The text after the line break is left free.
        EXPECT_EQ(std::string(e.what()).rfind("Tile 34 of level 0 is damaged: its Deflate data cannot be decoded\n", 0), 0u)
            << e.what();
    }
    // The other channel's page is whole.
    EXPECT_TRUE(same_plane(loader.read_region(0, 150, 100, 53, 50, 0, 0, 1),
                           crop(load_npy(dir / "u16_deflate0.npy").take(0, 1), {150, 100, 53, 50}).copy()));
}

namespace {

// A loader of an in-memory T x Z x C x Y x X array without levels, counting whole-plane reads.
class ArrayLoader : public BaseLoader {
public:
    // Takes the array by value and moves it into the member. It must have five axes, since
    // get_dimensions reads axes 0 to 4.
    explicit ArrayLoader(NdArray data) : BaseLoader("memory"), _array(std::move(data)) {}
    std::string class_name() const override { return "ArrayLoader"; }
    NdArray load_image() override { return _array; }
    const MetadataRecord& get_metadata() override { return _record; }
    Dimensions get_dimensions() override {
        return {_array.dim(0), _array.dim(1), _array.dim(2), _array.dim(3), _array.dim(4)};
    }
    // Counts the call and leaves the work to the base class, so the loader behaves as usual while
    // a test can tell whether a plane was read again.
    Plane get_slice(int64_t t, int64_t z, int64_t c) override {
        ++slices;
        return BaseLoader::get_slice(t, z, c);
    }
    // Public so that a test can set it back to zero after its setup reads.
    int slices = 0;

private:
    NdArray _array;
    MetadataRecord _record;
};

}  // namespace

// Checks the accessor put around a loader that has no levels: first its shape, then its regions,
// and last how often it goes back to the loader for a plane.
TEST(PyramidRegion, LoaderWithoutLevelsIsOneLevel) {
    NdArray data = NdArray::empty(DType::u16, {2, 1, 3, 45, 61});
    // Values wrap at 65536, but 7 is odd and there are only 16470 samples, so no two are equal. A
    // pixel taken from the wrong row, column or plane therefore shows up as a difference.
    for (int64_t i = 0; i < data.size(); ++i) data.ptr<uint16_t>()[i] = static_cast<uint16_t>(i * 7);
    ArrayLoader loader(data);
    // The loader itself offers no pyramid, so the accessor made on the next line is what supplies
    // the single level.
    ASSERT_EQ(loader_pyramid(loader), nullptr);
    const auto pyramid = pyramid_access(loader);
    ASSERT_EQ(pyramid->get_level_count(), 1);
    EXPECT_EQ(pyramid->get_level_dimensions(0), loader.get_dimensions());
    EXPECT_EQ(pyramid->level_tile_size(0), std::nullopt);
    EXPECT_DOUBLE_EQ(pyramid->level_downsample(0), 1.0);
    expect_regions_match(*pyramid);
    expect_refused(*pyramid);
    // Regions of one plane read it once; another plane is read when asked for.
    loader.slices = 0;
    EXPECT_TRUE(same_plane(pyramid->read_region(0, 10, 20, 30, 5, 1, 0, 2),
                           crop(data.take(0, 1).take(0, 0).take(0, 2), {10, 20, 30, 5}).copy()));
    EXPECT_TRUE(same_plane(pyramid->read_region(0, 0, 0, 3, 3, 1, 0, 2),
                           crop(data.take(0, 1).take(0, 0).take(0, 2), {0, 0, 3, 3}).copy()));
    // Both reads ask for plane t = 1, z = 0, c = 2, so the second must be served from the plane
    // kept by the first.
    EXPECT_EQ(loader.slices, 1);
    EXPECT_TRUE(same_plane(pyramid->read_region(0, 0, 0, 3, 3, 0, 0, 1),
                           crop(data.take(0, 0).take(0, 0).take(0, 1), {0, 0, 3, 3}).copy()));
    // A different plane must not be answered from the kept one: the count rises by exactly one.
    EXPECT_EQ(loader.slices, 2);
    // There are two time points, 0 and 1, so t = 2 is the first one out of range. The rectangle is
    // valid, which leaves the plane index as the cause.
    EXPECT_THROW(pyramid->read_region(0, 0, 0, 3, 3, 2, 0, 0), std::invalid_argument);
}

namespace {

// A slide OpenSlide reads too: the SVS sample, or a pyramid libvips writes at test time.
struct OpenSlideCase {
    std::string name;
    std::string sample;      // under the samples folder, or
    std::string vips_args;   // the options of `vips tiffsave` for a generated 1000 x 696 pyramid
    // Levels OpenSlide knows (the sample's thumbnail, label and macro pages are levels here only).
    int64_t levels = 0;      // 0: all
    // OpenSlide 3.4 misreads non-JPEG tiles wider or taller than their level (libtiff's RGBA
    // reader); those levels are checked against libvips instead.
    bool lossless = false;
};

// Gives each case a readable test name. GoogleTest accepts only letters, digits and underscores
// there, so the name field must keep to those.
std::string case_name(const ::testing::TestParamInfo<OpenSlideCase>& info) { return info.param.name; }

// Holds no state of its own; it only carries the parameter to the test body.
class RegionsAgainstOpenSlide : public ::testing::TestWithParam<OpenSlideCase> {};

}  // namespace

// Works in three steps: collect the rectangles, have one Python run write a reference array for
// each, then compare them. A single run avoids opening the slide anew for every rectangle.
TEST_P(RegionsAgainstOpenSlide, EveryLevelEdgesAndPartialTilesMatchPixelForPixel) {
    const OpenSlideCase& c = GetParam();
    if (!have_svs_tools()) LUMENFIELD_MISSING_PEER("python3-openslide missing");
    TempDir tmp;
    fs::path slide;
    if (!c.sample.empty()) {
        LUMENFIELD_REQUIRE_SAMPLE(sample, c.sample);
        slide = sample;
    } else {
        if (!have_program("vips")) LUMENFIELD_MISSING_PEER("vips missing");
        // Level sizes divide exactly (1000 x 696, 500 x 348, ...), so OpenSlide's level-0
        // coordinates of a level's pixel are exact.
        slide = tmp / "slide.tif";
        // Changes into the temporary folder first, so the intermediate images can have short
        // relative names. The joined bands are cast to uchar because the noise is not 8-bit.
        const std::string make = "cd " + shell_quoted(tmp.path().string()) +
                                 " && vips gaussnoise noise.v 1000 696 --mean 128 --sigma 60"
                                 " && vips bandjoin 'noise.v noise.v noise.v' rgb.v && vips cast rgb.v u8.v uchar"
                                 " && vips tiffsave u8.v slide.tif --tile --pyramid " + c.vips_args;
        ASSERT_EQ(run_command(make + " >/dev/null 2>&1"), 0) << make;
    }
    // The accessor may be the loader itself, so the loader has to stay alive until the last read.
    auto loader = create_loader(slide.string());
    const auto pyramid = pyramid_access(*loader);
    std::vector<std::pair<int64_t, Rect>> cases;
    const int64_t levels = c.levels ? c.levels : pyramid->get_level_count();
    // Parallel to cases: entry i tells which program makes reference i. Every push to one needs a
    // push to the other.
    std::vector<int> via_vips;
    for (int64_t level = 0; level < levels; ++level) {
        const Dimensions d = pyramid->get_level_dimensions(level);
        const auto tile = pyramid->level_tile_size(level);
        // True only for lossless files at levels smaller than one tile in some direction. With
        // 112-pixel tiles, a 125 x 87 level qualifies by its height; the 250 x 174 level does not.
        const bool vips = c.lossless && tile && (tile->width > d.x || tile->height > d.y);
        for (const Rect& r : rects_for(d.x, d.y)) {
            cases.emplace_back(level, r);
            via_vips.push_back(vips);
        }
        // A rectangle crossing tile corners inside the level.
        if (d.x > 300 && d.y > 300) {
            // Ends at (300, 300), hence the size condition. It contains the corner at (256, 256),
            // where four tiles meet with 256-pixel tiles.
            cases.emplace_back(level, Rect{100, 150, 200, 150});
            via_vips.push_back(vips);
        }
    }
    std::string list;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [level, r] = cases[i];
        // Builds Python tuples, with the flag written as 0 or 1. The position in the list becomes
        // the number in the reference file's name, so the order must match cases.
        list += "(" + std::to_string(level) + "," + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                std::to_string(r.w) + "," + std::to_string(r.h) + "," + std::to_string(via_vips[i]) + "),";
    }
    // OpenSlide hands out premultiplied RGBA; the slides are opaque, so RGB is the comparison.
    run_python("import numpy as np, openslide, subprocess, tifffile\n"
               "s = openslide.OpenSlide(r'" + slide.string() + "')\n"
               "for i, (l, x, y, w, h, vips) in enumerate([" + list + "]):\n"
               "    out = r'" + (tmp / "ref").string() + "%d.npy' % i\n"
               "    if vips:\n"
               "        cut = r'" + (tmp / "cut.tif").string() + "'\n"
               "        subprocess.run(['vips', 'extract_area', r'" + slide.string() + "[page=%d]' % l, cut,\n"
               "                        str(x), str(y), str(w), str(h)], check=True)\n"
               "        np.save(out, tifffile.imread(cut))\n"
               "        continue\n"
               "    d = s.level_downsamples[l]\n"
               "    im = s.read_region((int(round(x * d)), int(round(y * d))), l, (w, h))\n"
               "    np.save(out, np.asarray(im)[..., :3])\n");
    if (c.sample.empty()) {
        EXPECT_GE(pyramid->get_level_count(), 3);  // 1000, 500, 250 wide at least
    }
    // Goes through the cases in the same order as the script, since the index is the only link
    // between a rectangle and its reference.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [level, r] = cases[i];
        SCOPED_TRACE("level " + std::to_string(level) + " rect " + std::to_string(r.x) + "," + std::to_string(r.y) +
                     " " + std::to_string(r.w) + "x" + std::to_string(r.h));
        EXPECT_TRUE(same_plane(pyramid->read_region(level, r.x, r.y, r.w, r.h),
                               load_npy(tmp / ("ref" + std::to_string(i) + ".npy"))));
    }
}

// Fields left out keep their defaults, so the JPEG pyramid checks all levels and uses OpenSlide
// for each of them. The sample is limited to one level.
INSTANTIATE_TEST_SUITE_P(
    Slides, RegionsAgainstOpenSlide,
    ::testing::Values(OpenSlideCase{"svs_sample", "svs/CMU-1-Small-Region.svs", "", 1},
                      OpenSlideCase{"jpeg_256", "", "--compression jpeg --Q 85 --tile-width 256 --tile-height 256"},
                      OpenSlideCase{"lzw_128", "", "--compression lzw --tile-width 128 --tile-height 128", 0, true},
                      OpenSlideCase{"deflate_112", "", "--compression deflate --tile-width 112 --tile-height 112", 0, true}),
    case_name);

TEST(PyramidRegion, MadeLevelSizesHalveUntilTheDisplayFits) {
    using Sizes = std::vector<std::pair<int64_t, int64_t>>;
    // Arguments are width, height and display size. Odd sizes round up, 61 x 45 to 31 x 23 and
    // then 16 x 12, and the list ends with the first size that fits. The full size is not part of
    // it.
    EXPECT_EQ(made_level_sizes(61, 45, 16), (Sizes{{31, 23}, {16, 12}}));
    // A plane that already fits, the limit included, needs no made levels.
    EXPECT_EQ(made_level_sizes(16, 9, 16), Sizes{});
    EXPECT_EQ(made_level_sizes(100000, 80000, 8000), (Sizes{{50000, 40000}, {25000, 20000}, {12500, 10000}, {6250, 5000}}));
    // A display size of 0 turns made levels off instead of halving without end.
    EXPECT_EQ(made_level_sizes(61, 45, 0), Sizes{});
}

TEST(PyramidRegion, HalvedPlanesAreTwoByTwoMeansWithTheEdgeRepeated) {
    NdArray grey = NdArray::empty(DType::u16, {3, 3});
    const uint16_t values[] = {0, 2, 10, 1, 4, 20, 7, 9, 30};
    std::copy(std::begin(values), std::end(values), grey.ptr<uint16_t>());
    // Three rows and columns give two of each, rounding up. The missing fourth row and column are
    // filled by repeating the last one, so edge pixels keep their brightness.
    const NdArray half = halve_plane(grey);
    ASSERT_EQ(half.shape(), (Shape{2, 2}));
    // (0+2+1+4)/4 = 1.75 -> 2; (10+10+20+20)/4 = 15; (7+9+7+9)/4 = 8; 30.
    EXPECT_EQ(half.at<uint16_t>({0, 0}), 2);
    EXPECT_EQ(half.at<uint16_t>({0, 1}), 15);
    EXPECT_EQ(half.at<uint16_t>({1, 0}), 8);
    // The corner has only one source pixel, repeated in both directions: 4 * 30 / 4 = 30.
    EXPECT_EQ(half.at<uint16_t>({1, 1}), 30);
    NdArray rgb = NdArray::zeros(DType::f32, {2, 2, 3});
    rgb.ptr<float>()[2] = 1.0f;  // blue of the first pixel
    // Each sample is averaged apart from the others, and floating values are not rounded: one 1
    // among four pixels gives 0.25.
    EXPECT_FLOAT_EQ(halve_plane(rgb).at<float>({0, 0, 2}), 0.25f);
}

TEST(PyramidRegion, LargePlanesWithoutLevelsGetMadeLevels) {
    NdArray data = NdArray::empty(DType::u16, {2, 1, 1, 45, 61});
    // The values repeat after 4099 samples, but the second plane starts at sample 2745, so the two
    // time points hold different pixels.
    for (int64_t i = 0; i < data.size(); ++i) data.ptr<uint16_t>()[i] = static_cast<uint16_t>((i * 37) % 4099);
    ArrayLoader loader(data);
    // The second argument is the display size. With 16, the 61 x 45 planes gain levels of 31 x 23
    // and 16 x 12, three with the original.
    const auto pyramid = pyramid_access(loader, 16);
    ASSERT_EQ(pyramid->get_level_count(), 3);
    // Only Y and X shrink; both time points remain available at every level.
    EXPECT_EQ(pyramid->get_level_dimensions(2), (Dimensions{2, 1, 1, 12, 16}));
    EXPECT_EQ(pyramid->get_level_slice_info(1).shape, (Shape{23, 31}));
    // Taken from the real sizes: 61 / 16 = 3.8125 and 45 / 12 = 3.75 average to 3.78125, although
    // the plane was halved twice.
    EXPECT_DOUBLE_EQ(pyramid->level_downsample(2), (61.0 / 16 + 45.0 / 12) / 2);
    for (int64_t t = 0; t < 2; ++t) {
        const NdArray plane = data.take(0, t).take(0, 0).take(0, 0);
        // Level 2 is made from level 1, not from the full plane, so the rounding of the first step
        // carries into the second.
        const NdArray one = halve_plane(plane), two = halve_plane(one);
        // Asks for the smallest level before level 1, and for a new time point on each pass, so
        // neither the order of requests nor an earlier plane may affect the result.
        EXPECT_TRUE(same_plane(pyramid->get_level_slice(2, t), two));
        EXPECT_TRUE(same_plane(pyramid->get_level_slice(1, t), one));
        EXPECT_TRUE(same_plane(pyramid->read_region(2, 15, 11, 1, 1, t), crop(two, {15, 11, 1, 1}).copy()));
    }
    expect_regions_match(*pyramid);
    expect_refused(*pyramid);
    EXPECT_EQ(pyramid_access(loader)->get_level_count(), 1);  // no display size: no made levels
}
