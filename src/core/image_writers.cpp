/*
 * Encodes one plane, with one, three or four samples per pixel, as PNG or as uncompressed TIFF.
 * Both writers take the layout from geometry and pack the pixels with contiguous(), so strided
 * views can be passed in. The PNG is built by hand in memory around a zlib stream, while the TIFF
 * goes through libtiff. Either way the bytes reach the disk inside write_atomically, which commits
 * once its callback has returned without throwing.
 */
#include "core/image_writers.h"

#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/partial_file.h"

namespace lumenfield {

namespace {

// PNG integers are big-endian, so the bytes are split out by shifting, whatever the host order:
// 258 gives 00 00 01 02.
void put_u32(std::string& s, uint32_t v) {
    s += static_cast<char>(v >> 24);
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}

// The length counts the data alone, while the CRC covers type and data. IEND therefore has length
// 0 and a CRC over its four type bytes. `type` must have at least four characters.
void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                             static_cast<uInt>(body.size()))));
}

struct PlaneGeometry {
    int64_t height, width, samples;
};

// With three axes the last one must be the samples, so shape (3, 512, 512) is refused. Zero sizes
// pass here; write_png rejects them itself.
PlaneGeometry geometry(const NdArray& p) {
    if (p.ndim() == 2) return {p.dim(0), p.dim(1), 1};
    if (p.ndim() == 3 && (p.dim(2) == 3 || p.dim(2) == 4 || p.dim(2) == 1)) return {p.dim(0), p.dim(1), p.dim(2)};
    throw std::runtime_error("Unsupported plane shape for writing: " + shape_to_string(p.shape()));
}

// Writes to a partial file beside the destination (core/partial_file.h) and renames it into
// place, so a failed write never leaves a half-written file where the user expects a good one.
template <typename F> void write_atomically(const std::string& path, F&& write) {
    PartialFile out(path);
    // A throw from the callback skips the commit.
    write(out);
    out.commit();
}

}  // namespace

void write_png(const std::string& path, const NdArray& plane) {
    if (plane.dtype() != DType::u8) throw std::runtime_error("PNG output needs 8-bit samples");
    const auto g = geometry(plane);
    if (g.width <= 0 || g.height <= 0 || g.width > 0x7fffffff || g.height > 0x7fffffff)
        throw std::runtime_error("Plane too large or empty for PNG");
    const NdArray p = plane.contiguous();
    const int colour = g.samples == 1 ? 0 : (g.samples == 3 ? 2 : 6);
    const std::size_t row = static_cast<std::size_t>(g.width * g.samples);

    z_stream zs{};
    deflateInit(&zs, 6);
    std::string idat;
    std::vector<unsigned char> buf(1 << 16);
    // Feeds input to deflate and drains the result in 64 KiB pieces. A full output buffer means
    // more may be waiting, so it calls again until some space is left over.
    auto pump = [&](const unsigned char* data, std::size_t n, int flush) {
        zs.next_in = const_cast<Bytef*>(data);
        zs.avail_in = static_cast<uInt>(n);
        do {
            zs.next_out = buf.data();
            zs.avail_out = static_cast<uInt>(buf.size());
            deflate(&zs, flush);
            idat.append(reinterpret_cast<char*>(buf.data()), buf.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    };
    // PNG starts each scanline with a filter byte; 0 leaves the row unfiltered.
    const unsigned char filter = 0;
    for (int64_t y = 0; y < g.height; ++y) {
        pump(&filter, 1, Z_NO_FLUSH);
        pump(reinterpret_cast<const unsigned char*>(p.data()) + y * row, row, Z_NO_FLUSH);
    }
    pump(nullptr, 0, Z_FINISH);
    deflateEnd(&zs);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put_u32(ihdr, static_cast<uint32_t>(g.width));
    put_u32(ihdr, static_cast<uint32_t>(g.height));
    ihdr += static_cast<char>(8);
    ihdr += static_cast<char>(colour);
    // The explicit length keeps the zero bytes, which would otherwise end the string at once.
    ihdr += std::string("\0\0\0", 3);
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", idat);
    put_chunk(png, "IEND", "");
    write_atomically(path, [&](PartialFile& out) { out.write(png); });
}

void write_plane_tiff(const std::string& path, const NdArray& plane) {
    const auto g = geometry(plane);
    const NdArray p = plane.contiguous();
    uint16_t format = SAMPLEFORMAT_UINT;
    // Floats are tested first because dtype_is_signed is also true for them and for complex.
    if (p.dtype() == DType::f32 || p.dtype() == DType::f64) format = SAMPLEFORMAT_IEEEFP;
    else if (p.dtype() == DType::c64) throw std::runtime_error("Complex planes cannot be written as TIFF");
    else if (dtype_is_signed(p.dtype())) format = SAMPLEFORMAT_INT;
    write_atomically(path, [&](PartialFile& out) {
        // From 2 GiB of samples on, BigTIFF is used, as classic TIFF offsets have 32 bits.
        const bool big = p.nbytes() >= (uint64_t{1} << 31);
        // libtiff closes the descriptor it is given: it gets a copy of its own.
        const int own = ::dup(out.descriptor());
        if (own < 0) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
        // TIFFClose runs when this callback ends, also on a throw, so libtiff has finished with
        // the file before write_atomically commits.
        std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFFdOpen(own, path.c_str(), big ? "w8" : "w"), TIFFClose);
        if (!tif) {
            ::close(own);
            throw std::runtime_error("Cannot write " + path);
        }
        TIFF* t = tif.get();
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(g.width));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(g.height));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(g.samples));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(p.itemsize() * 8));
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, g.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        if (g.samples == 4) {
            uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        // One strip holds the whole image, so a single write of strip 0 stores it.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(g.height));
        const tmsize_t n = static_cast<tmsize_t>(p.nbytes());
        if (TIFFWriteEncodedStrip(t, 0, p.data(), n) != n) throw std::runtime_error("Cannot write " + path);
        if (!TIFFWriteDirectory(t)) throw std::runtime_error("Cannot write " + path);
    });
}

}  // namespace lumenfield
