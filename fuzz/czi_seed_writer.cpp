// Writes the seed corpus of fuzz_czi_container into the folder argv[1]: one tiny file per layout
// the container reader knows, written by the test fixture writer (fuzz/seeds/fuzz_czi_container
// runs it). Kept small so that the fuzzer spends its time on structure, not on pixels.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/czi_writer.h"
#include "formats/czi/czi_codecs.h"

using namespace lumenfield::test;
namespace fs = std::filesystem;

namespace {

const char* const XML = R"(<ImageDocument><Metadata><Information>
<Instrument><MicroscopeSystem>Seed</MicroscopeSystem>
<Objectives><Objective Id="Objective:1"><ObjectiveName>Seed 20x</ObjectiveName><NominalMagnification>20</NominalMagnification><LensNA>0.8</LensNA></Objective></Objectives></Instrument>
<Image><ComponentBitCount>12</ComponentBitCount><AcquisitionDateAndTime>2020-01-02T03:04:05Z</AcquisitionDateAndTime>
<Dimensions><Channels><Channel Id="Channel:0" Name="A"><ExcitationWavelength>488</ExcitationWavelength></Channel></Channels></Dimensions></Image>
</Information>
<Scaling><Items><Distance Id="X"><Value>2.5E-07</Value></Distance><Distance Id="Y"><Value>2.5E-07</Value></Distance><Distance Id="Z"><Value>1E-06</Value></Distance></Items></Scaling>
</Metadata></ImageDocument>)";

std::vector<std::byte> pattern(std::size_t n, int salt) {
    std::vector<std::byte> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 7 + static_cast<std::size_t>(salt) * 31) & 0xff);
    return v;
}

std::size_t item_bytes(int32_t pixel_type) {
    switch (pixel_type) {
        case 0: return 1;
        case 1: return 2;
        case 3: return 3;
        case 4: return 6;
        default: return 1;
    }
}

CziSubblockSpec block(int32_t x, int32_t y, int32_t w, int32_t h, std::vector<CziDim> more, int32_t pixel_type = 1,
                      int32_t compression = 0, int salt = 0) {
    CziSubblockSpec sb;
    sb.pixel_type = pixel_type;
    sb.compression = compression;
    sb.dims = {{"X", x, w}, {"Y", y, h}};
    sb.dims.insert(sb.dims.end(), more.begin(), more.end());
    sb.pixels = pattern(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * item_bytes(pixel_type), salt);
    return sb;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: czi_seed_writer FOLDER\n");
        return 2;
    }
    const fs::path out = argv[1];
    fs::create_directories(out);
    auto write = [&](const std::string& name, const CziFileSpec& spec) {
        try {
            write_czi(out / name, spec);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        }
    };

    // Grey 16-bit T x Z x C stack with metadata.
    CziFileSpec stack;
    stack.metadata_xml = XML;
    for (int32_t t = 0; t < 2; ++t)
        for (int32_t z = 0; z < 2; ++z)
            for (int32_t c = 0; c < 2; ++c)
                stack.subblocks.push_back(block(0, 0, 8, 6, {{"C", c, 1}, {"Z", z, 1}, {"T", t, 1}}, 1, 0, t * 4 + z * 2 + c));
    write("stack.czi", stack);

    // Irregular containers of the same stack.
    CziFileSpec s = stack;
    s.zero_directory_position = true;
    s.zero_metadata_position = true;
    write("positions_zero.czi", s);
    s = stack;
    s.write_directory = false;
    s.update_pending = true;
    s.unknown_segment = true;
    s.deleted_segment = true;
    write("no_directory.czi", s);

    // Two-tile mosaic with overlap, negative coordinates, and a downscaled pyramid subblock.
    CziFileSpec mosaic;
    mosaic.subblocks.push_back(block(-4, -2, 8, 8, {{"C", 0, 1}, {"M", 0, 1}}, 0, 0, 1));
    mosaic.subblocks.push_back(block(2, -2, 8, 8, {{"C", 0, 1}, {"M", 1, 1}}, 0, 0, 2));
    CziSubblockSpec pyramid = block(-4, -2, 14, 8, {{"C", 0, 1}, {"M", 2, 1}}, 0, 0, 3);
    pyramid.dims[0].stored_size = 7;
    pyramid.dims[1].stored_size = 4;
    pyramid.pyramid_type = 1;
    pyramid.pixels = pattern(7 * 4, 3);
    mosaic.subblocks.push_back(pyramid);
    write("mosaic.czi", mosaic);

    // Scenes, far apart.
    CziFileSpec scenes;
    scenes.subblocks.push_back(block(0, 0, 4, 4, {{"C", 0, 1}, {"S", 0, 1}, {"M", 0, 1}}, 0, 0, 4));
    scenes.subblocks.push_back(block(100000, 50000, 4, 4, {{"C", 0, 1}, {"S", 1, 1}, {"M", 1, 1}}, 0, 0, 5));
    write("scenes.czi", scenes);

    // Colour, and stored sizes smaller than logical ones (no pyramid type).
    CziFileSpec colour;
    colour.subblocks.push_back(block(0, 0, 6, 4, {{"C", 0, 1}}, 3, 0, 6));
    colour.subblocks.push_back(block(0, 0, 6, 4, {{"C", 1, 1}}, 4, 0, 7));
    write("bgr.czi", colour);
    CziFileSpec small;
    CziSubblockSpec sb = block(0, 0, 8, 8, {{"C", 0, 1}}, 1, 0, 8);
    sb.dims[0].stored_size = 4;
    sb.dims[1].stored_size = 4;
    sb.pixels = pattern(4 * 4 * 2, 8);
    small.subblocks.push_back(sb);
    write("stored_smaller.czi", small);

    // Compressions: JPEG, LZW, JPEG XR, Zstd0, Zstd1 with and without the byte-plane split.
    const struct {
        const char* name;
        int32_t pixel_type, compression;
        bool hilo;
    } codecs[] = {{"jpeg.czi", 0, 1, false},  {"jpeg_bgr.czi", 3, 1, false}, {"lzw.czi", 1, 2, false},
                  {"jpegxr.czi", 1, 4, false}, {"zstd0.czi", 1, 5, false},   {"zstd1.czi", 1, 6, false},
                  {"zstd1_hilo.czi", 1, 6, true}};
    for (const auto& c : codecs) {
        if ((c.compression == 4 && !lumenfield::czi::have_jpegxr()) ||
            (c.compression >= 5 && !lumenfield::czi::have_zstd()))
            continue;
        CziFileSpec spec;
        spec.subblocks.push_back(block(0, 0, 16, 8, {{"C", 0, 1}}, c.pixel_type, c.compression, 9));
        spec.subblocks.back().zstd_hilo = c.hilo;
        write(c.name, spec);
    }

    // Subblocks of different rank (the loader's per-subblock path) and an entry without "DV".
    CziFileSpec views;
    views.subblocks.push_back(block(0, 0, 4, 4, {{"C", 0, 1}, {"V", 0, 1}}, 1, 0, 10));
    views.subblocks.push_back(block(0, 0, 4, 4, {{"C", 0, 1}}, 1, 0, 11));
    views.subblocks.push_back(block(0, 0, 4, 4, {{"C", 1, 1}}, 1, 0, 12));
    write("mixed_rank.czi", views);
    CziFileSpec schema = stack;
    schema.subblocks[1].schema = "XX";
    write("schema.czi", schema);

    // The master of a multi-file set whose second subblock lives in part 1 (unreadable from memory).
    CziFileSpec multi = stack;
    multi.subblocks.resize(2);
    multi.subblocks[1].file_part = 1;
    write("multi_part.czi", multi);
    // Hostile classes, small enough to mutate: extents whose product overflows, one tiny
    // subblock enlarged many times over the same box, boxes that paint one region over and over,
    // a damaged JPEG XR stream, and metadata with many unclosed Distance and repeated Channel
    // elements.
    CziFileSpec overflow;
    overflow.subblocks.push_back(block(0, 0, 2, 2, {{"C", 0, 2147483647}, {"Z", 0, 2147483647},
                                                     {"T", 0, 2147483647}, {"B", 0, 2147483647}}, 0, 0, 13));
    write("overflow.czi", overflow);
    CziFileSpec repeated, overdraw;
    for (int32_t i = 0; i < 16; ++i) {
        CziSubblockSpec one = block(0, 0, 64, 64, {{"M", i, 1}}, 0, 0, 14);
        one.dims[0].stored_size = one.dims[1].stored_size = 1;
        one.pixels = pattern(1, i);
        repeated.subblocks.push_back(one);
        one.dims[0].start = i;
        overdraw.subblocks.push_back(one);
    }
    write("repeated_enlarged.czi", repeated);
    write("overdraw.czi", overdraw);
    if (lumenfield::czi::have_jpegxr()) {
        CziFileSpec jxr;
        jxr.subblocks.push_back(block(0, 0, 16, 8, {{"C", 0, 1}}, 1, 4, 15));
        write("jpegxr_damaged.czi", jxr);
        // Flip bytes of the coded image (the subblock data sits near the end of this tiny file).
        std::FILE* f = std::fopen((out / "jpegxr_damaged.czi").c_str(), "r+b");
        if (f) {
            std::fseek(f, 0, SEEK_END);
            const long size = std::ftell(f);
            for (long at : {size / 2, size / 2 + 7, size / 2 + 19}) {
                std::fseek(f, at, SEEK_SET);
                std::fputc(0x5a, f);
            }
            std::fclose(f);
        }
    }
    CziFileSpec xml;
    std::string text = "<ImageDocument><Metadata>";
    for (int i = 0; i < 64; ++i) text += "<Distance Id=\"X\"><Value>2e-7</Value>";
    for (int i = 0; i < 64; ++i) text += "<Channel Id=\"c\"><Name>c" + std::to_string(i % 4) + "</Name></Channel>";
    text += "</Metadata></ImageDocument>";
    xml.metadata_xml = text;
    xml.subblocks.push_back(block(0, 0, 4, 4, {{"C", 0, 1}}, 0, 0, 16));
    write("xml_counts.czi", xml);
    return 0;
}
