// The pyramidal OME-TIFF writer: tiled, compressed BigTIFF through libtiff, one IFD per plane in
// OME order (C fastest, then Z, then T), each plane's reduced levels in its SubIFDs. Levels are
// produced one tile row at a time; each row's tiles are encoded on the shared pool and written in
// order, so the file is written once, front to back.
#include <tiffio.h>
// libjpeg needs stdio first.
#include <cstdio>
#include <jpeglib.h>
#include <csetjmp>
#include <cstdlib>
#include <unistd.h>
#include <zlib.h>
#ifdef LUMENFIELD_HAVE_ZSTD
#include <zstd.h>
#endif

#include <fcntl.h>

#include <algorithm>
#include <future>
#include <memory>
#include <cerrno>
#include <filesystem>
#include <type_traits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/partial_file.h"
#include "core/errors.h"
#include "core/image_converter_internal.h"
#include "core/parallel_for.h"
#include "formats/base_loader.h"

namespace lumenfield::export_detail {

namespace {

// libtiff's messages of one file, kept for the error we raise.
struct TiffMessages {
    // Each new message overwrites the one before, so an error raised later quotes the most recent
    // libtiff complaint.
    std::string last;
};

// `user` is the TiffMessages given when the file was opened, so files written at the same time
// keep their messages apart. Text beyond 511 characters is cut by vsnprintf. Returning nonzero
// tells libtiff that the message is handled, which keeps its global handler from printing it as
// well.
int on_tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    auto* m = static_cast<TiffMessages*>(user);
    m->last = (module && *module ? std::string(module) + ": " : std::string()) + buf;
    return 1;
}

// Claims the warning as handled and drops it, so warnings neither reach stderr nor end up in an
// error text.
int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Makes text fit for a double-quoted XML attribute. Apostrophes can stay as they are because
// ome_xml writes its attributes between double quotes.
std::string xml_escape(const std::string& text) {
    std::string out;
    for (char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // The cast to unsigned char matters for UTF-8: where char is signed, bytes from 0x80
            // up would compare as negative, fall below 0x20 and turn into spaces.
            default:
                // Control characters have no place in an attribute.
                out += (static_cast<unsigned char>(ch) < 0x20) ? ' ' : ch;
        }
    }
    return out;
}

// OME's pixel types are our integer names up to 32 bits, and "float" / "double".
std::string ome_type(DType t) {
    if (t == DType::f32) return "float";
    if (t == DType::f64) return "double";
    // 64-bit integers fail here because OME has no such pixel type. write_pyramid builds the XML
    // before it reads any pixels, so an unsupported type ends the export early.
    if (dtype_is_integer(t) && dtype_size(t) <= 4) return dtype_name(t);
    throw std::runtime_error("samples of type " + dtype_name(t) + " cannot be written as OME-TIFF");
}

// Up to ten significant digits without trailing zeros: 0.25 gives "0.25", not "0.2500000000".
std::string real_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// OME colours are RGBA packed into a signed 32-bit integer.
std::string ome_colour(const std::array<uint8_t, 3>& rgb) {
    // The alpha byte is fixed at 255, opaque. Pure red (255, 0, 0) packs to 0xFF0000FF, which is
    // written as -16776961; white becomes -1.
    const uint32_t packed = (uint32_t{rgb[0]} << 24) | (uint32_t{rgb[1]} << 16) | (uint32_t{rgb[2]} << 8) | 0xffu;
    return std::to_string(static_cast<int32_t>(packed));
}

// Builds the OME description of the full-resolution planes; the reduced levels are not mentioned
// in it. DimensionOrder XYCZT has to agree with the loops of write_pyramid, where the channel runs
// fastest, then Z, then T, because readers assign IFDs to planes by that order.
std::string ome_xml(const ConversionPlan& plan, const std::string& name) {
    const Shape& s = plan.output_shape;
    const bool colour = plan.is_colour();
    // The sample axis stands last in colour and the channel axis third in grey. A colour shape (1,
    // 1, 5000, 7000, 3) gives SizeC 3, SizeY 5000 and SizeX 7000; a grey shape (1, 1, 4, 5000,
    // 7000) gives SizeC 4 with the same height and width.
    const int64_t t = s[0], z = s[1], c = colour ? s[4] : s[2];
    const int64_t h = colour ? s[2] : s[3], w = colour ? s[3] : s[4];
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\" "
                    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                    "xsi:schemaLocation=\"http://www.openmicroscopy.org/Schemas/OME/2016-06 "
                    "http://www.openmicroscopy.org/Schemas/OME/2016-06/ome.xsd\" Creator=\"Lumenfield\">"
                    "<Image ID=\"Image:0\" Name=\"" + xml_escape(name) + "\">"
                    "<Pixels ID=\"Pixels:0\" DimensionOrder=\"XYCZT\" Type=\"" + ome_type(plan.dtype()) + "\"" +
                    " SizeX=\"" + std::to_string(w) + "\" SizeY=\"" + std::to_string(h) + "\" SizeC=\"" +
                    std::to_string(c) + "\" SizeZ=\"" + std::to_string(z) + "\" SizeT=\"" + std::to_string(t) + "\"";
    // X and Y sizes are written as a pair or left out together. No unit attribute is given, so
    // OME's default of micrometres applies, which is what the plan holds.
    if (plan.pixel_size_x_um && plan.pixel_size_y_um)
        x += " PhysicalSizeX=\"" + real_text(*plan.pixel_size_x_um) + "\" PhysicalSizeY=\"" +
             real_text(*plan.pixel_size_y_um) + "\"";
    if (plan.pixel_size_z_um) x += " PhysicalSizeZ=\"" + real_text(*plan.pixel_size_z_um) + "\"";
    x += colour ? " Interleaved=\"true\"" : " Interleaved=\"false\"";
    x += " BigEndian=\"false\">";
    // A colour image is one Channel element that owns all its samples, while SizeC still counts
    // the samples. With RGB that means SizeC 3 and a single Channel with SamplesPerPixel 3; a grey
    // image has one element per channel.
    const int64_t channel_elements = colour ? 1 : c;
    for (int64_t k = 0; k < channel_elements; ++k) {
        x += "<Channel ID=\"Channel:0:" + std::to_string(k) + "\" SamplesPerPixel=\"" +
             std::to_string(colour ? c : 1) + "\"";
        if (!colour && k < static_cast<int64_t>(plan.channel_names.size()))
            x += " Name=\"" + xml_escape(plan.channel_names[static_cast<std::size_t>(k)]) + "\"";
        if (k < static_cast<int64_t>(plan.channel_colours.size()) && plan.channel_colours[static_cast<std::size_t>(k)])
            x += " Color=\"" + ome_colour(*plan.channel_colours[static_cast<std::size_t>(k)]) + "\"";
        x += "><LightPath/></Channel>";
    }
    // A single TiffData element covers all planes: they are taken from consecutive main IFDs,
    // starting at 0. This works because the reduced levels hang in SubIFDs and so stay out of the
    // main chain.
    x += "<TiffData IFD=\"0\" PlaneCount=\"" + std::to_string(plan.total_planes) + "\"/>";
    x += "</Pixels></Image></OME>";
    return x;
}

// Horizontal differencing (TIFF predictor 2) of one row of `count` samples in place.
template <typename T> void difference_row(T* row, int64_t count, int64_t stride) {
    // Runs from right to left, so that row[i - stride] still holds its original value when it is
    // subtracted. The first `stride` samples stay as they are and start the sums of the decoder.
    // With stride 1, the bytes 10, 12, 11 become 10, 2, 255.
    for (int64_t i = count - 1; i >= stride; --i) row[i] = static_cast<T>(row[i] - row[i - stride]);
}

// Applies the predictor row by row to a packed tile. `spp` is the stride, so red is subtracted
// from red and not from its neighbour in the same pixel. Floating-point tiles pass through
// unchanged, in line with codec_of, which gives them predictor 1.
void difference(std::vector<unsigned char>& tile, DType dtype, int64_t rows, int64_t row_samples, int64_t spp) {
    visit_dtype(dtype, [&](auto zero) {
        using T = decltype(zero);
        if constexpr (std::is_integral_v<T>) {
            using U = std::make_unsigned_t<T>;
            // Unsigned arithmetic gives the wrap-around that the predictor needs; the bits are the
            // same for signed samples, and a decoder adding modulo the sample size gets them back.
            auto* p = reinterpret_cast<U*>(tile.data());
            for (int64_t r = 0; r < rows; ++r) difference_row(p + r * row_samples, row_samples, spp);
        }
    });
}

// One tile as a complete baseline JPEG stream (tables included), grey or YCbCr 4:2:0 from RGB.
// Standard Huffman tables: a second pass to optimise them would cost more than it saves here.
struct JpegTileEncoder {
    // `pub` has to stay the first member: libjpeg only knows the jpeg_error_mgr, and on_error
    // casts that pointer back to the whole struct.
    struct Error {
        jpeg_error_mgr pub;
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX] = {};
    };
    // libjpeg's default error_exit ends the process, and a replacement must not return to the
    // library. The message is therefore formatted into the struct first, then control jumps back
    // to the setjmp in encode, where it can become an exception.
    static void on_error(j_common_ptr cinfo) {
        auto* e = reinterpret_cast<Error*>(cinfo->err);
        (*cinfo->err->format_message)(cinfo, e->message);
        std::longjmp(e->jump, 1);
    }
    static void on_message(j_common_ptr, int) {}

    // Takes a square tile of packed samples, one byte each, with `components` 1 for grey; other
    // counts are declared as RGB, so they must be 3. Nothing here depends on shared state, so
    // several tiles can be encoded at once.
    static std::string encode(const unsigned char* pixels, int side, int components, int quality) {
        jpeg_compress_struct cinfo{};
        Error err{};
        unsigned char* out = nullptr;
        unsigned long out_size = 0;
        // jpeg_std_error fills in the default hooks, so our own have to be set after it.
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = on_error;
        err.pub.emit_message = on_message;
        volatile bool created = false;  // read after a longjmp
        // Armed before jpeg_create_compress, since that call can already report an error. The
        // exception is thrown from here, after the jump, so it does not have to pass through
        // libjpeg's C frames.
        if (setjmp(err.jump)) {
            if (created) jpeg_destroy_compress(&cinfo);
            std::free(out);
            throw std::runtime_error(std::string("JPEG encoding failed: ") + err.message);
        }
        jpeg_create_compress(&cinfo);
        created = true;
        jpeg_mem_dest(&cinfo, &out, &out_size);
        cinfo.image_width = static_cast<JDIMENSION>(side);
        cinfo.image_height = static_cast<JDIMENSION>(side);
        cinfo.input_components = components;
        cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
        // The defaults depend on in_color_space, so it must be set first. For RGB input they
        // choose YCbCr with 2 x 2 chroma subsampling, which is what the TIFF tags in write_pyramid
        // declare.
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        // TRUE writes the full quantisation and Huffman tables into this stream. write_pyramid
        // sets no shared JPEG tables in the IFD, so each tile must be decodable by itself.
        jpeg_start_compress(&cinfo, TRUE);
        const std::size_t stride = static_cast<std::size_t>(side) * static_cast<std::size_t>(components);
        while (cinfo.next_scanline < cinfo.image_height) {
            // libjpeg's row type is not const, although compression only reads the row.
            JSAMPROW row = const_cast<unsigned char*>(pixels) + cinfo.next_scanline * stride;
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
        std::string bytes(reinterpret_cast<const char*>(out), out_size);
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        return bytes;
    }
};

// What the TIFF tags say about the tiles. encode_tile and write_pyramid both go by this struct, so
// that the bytes and the tags describe the same encoding.
struct Codec {
    uint16_t compression = COMPRESSION_NONE;
    uint16_t predictor = 1;
    bool jpeg = false;
};

// "none" keeps the defaults. Deflate and zstd get horizontal differencing for integer samples
// only, since difference leaves floating-point tiles alone and the tag must not claim otherwise.
Codec codec_of(const ConversionPlan& plan) {
    Codec c;
    const bool integer = plan.dtype() != DType::f32 && plan.dtype() != DType::f64;
    if (plan.compression == "jpeg") c.compression = COMPRESSION_JPEG, c.jpeg = true;
    else if (plan.compression == "deflate") c.compression = COMPRESSION_ADOBE_DEFLATE, c.predictor = integer ? 2 : 1;
    else if (plan.compression == "zstd") c.compression = COMPRESSION_ZSTD, c.predictor = integer ? 2 : 1;
    return c;
}

// Cuts the tile starting at column x0 out of a band, pads it to full size and encodes it. The band
// must be contiguous, as rows are found by plain offsets. It only reads its inputs, which lets
// write_pyramid call it for several tiles of one band at a time.
std::string encode_tile(const Codec& codec, const ConversionPlan& plan, const NdArray& band, int64_t x0, int64_t spp) {
    const int64_t tile = plan.tile;
    const int64_t rows = band.dim(0), width = band.dim(1);
    // The last tile of a row may be narrower: with width 1300, tile 512 and x0 1024, 276 columns
    // are copied and the other 236 stay zero.
    const int64_t cols = std::min(tile, width - x0);
    const std::size_t item = dtype_size(plan.dtype());
    const std::size_t pixel = item * static_cast<std::size_t>(spp);
    // The full tile, zero beyond the image's edge.
    std::vector<unsigned char> buf(static_cast<std::size_t>(tile * tile) * pixel, 0);
    const auto* src = reinterpret_cast<const unsigned char*>(band.data());
    for (int64_t r = 0; r < rows; ++r)
        std::memcpy(buf.data() + static_cast<std::size_t>(r * tile) * pixel,
                    src + (static_cast<std::size_t>(r * width + x0)) * pixel, static_cast<std::size_t>(cols) * pixel);
    if (codec.jpeg) return JpegTileEncoder::encode(buf.data(), static_cast<int>(tile), static_cast<int>(spp), plan.quality);
    // Differencing runs over the whole tile, padding included, because a decoder undoes it over
    // full tile rows before the image edge is applied.
    if (codec.predictor == 2) difference(buf, plan.dtype(), tile, tile * spp, spp);
    if (codec.compression == COMPRESSION_ADOBE_DEFLATE) {
        uLongf size = compressBound(static_cast<uLong>(buf.size()));
        std::string out(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, buf.data(), static_cast<uLong>(buf.size()), 6) != Z_OK)
            throw std::runtime_error("Deflate compression failed");
        // compressBound sized the buffer for the worst case; compress2 has set `size` to the bytes
        // really used.
        out.resize(size);
        return out;
    }
#ifdef LUMENFIELD_HAVE_ZSTD
    if (codec.compression == COMPRESSION_ZSTD) {
        std::string out(ZSTD_compressBound(buf.size()), '\0');
        const std::size_t n = ZSTD_compress(out.data(), out.size(), buf.data(), buf.size(), 9);
        if (ZSTD_isError(n)) throw std::runtime_error(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(n));
        out.resize(n);
        return out;
    }
#endif
    return std::string(reinterpret_cast<const char*>(buf.data()), buf.size());
}

// Rows [y, y + rows) of an output level, made from its source level.
NdArray level_band(PlaneBands& bands, const ConversionPlan& plan, const PyramidLevelPlan& l, int64_t y, int64_t rows,
                   int64_t t, int64_t z, int64_t c) {
    // Source rows and columns per output row and column: 3 halvings give 8.
    const int64_t f = int64_t{1} << l.halvings;
    const int64_t spp = plan.is_colour() ? plan.plane_shape[2] : 1;
    const Shape shape = plan.is_colour() ? Shape{rows, l.width, spp} : Shape{rows, l.width};
    // Without halvings the source rows already are the output rows, so they are passed on without
    // a copy here.
    if (f == 1) return bands.read(l.source_level, l.origin_x, l.origin_y, l.source_width, y, rows, t, z, c);
    NdArray band = NdArray::empty(plan.dtype(), shape);
    const std::size_t row_bytes = static_cast<std::size_t>(l.width * spp) * dtype_size(plan.dtype());
    // Source rows in chunks of whole 2^halvings blocks, so every chunk halves like the whole level.
    const int64_t chunk = f * std::max<int64_t>(1, plan.tile / f);
    // Output rows scale to source rows. With tile 512 and f 4, rows 512 to 1023 need source rows
    // 2048 to 4095, read in four chunks of 512 that each give 128 output rows. The end is clipped
    // to the source, so the last chunk may be shorter. If f exceeds the tile side, a chunk is f
    // rows and gives one output row.
    const int64_t sy0 = y * f, sy1 = std::min((y + rows) * f, l.source_height);
    int64_t filled = 0;
    for (int64_t sy = sy0; sy < sy1; sy += chunk) {
        NdArray part = bands.read(l.source_level, l.origin_x, l.origin_y, l.source_width, sy,
                                  std::min(chunk, sy1 - sy), t, z, c);
        for (int k = 0; k < l.halvings; ++k) part = halve_plane(part);
        part = part.contiguous();
        // Checked before the copy, because a wider or longer part would be written past the end of
        // `band`.
        if (part.dim(1) != l.width || filled + part.dim(0) > rows)
            throw std::runtime_error("a reduced band came out as " + shape_to_string(part.shape()));
        std::memcpy(band.data() + static_cast<std::size_t>(filled) * row_bytes, part.data(),
                    static_cast<std::size_t>(part.dim(0)) * row_bytes);
        filled += part.dim(0);
    }
    // `band` starts uninitialised, so a shortfall would leave undefined pixels in the output.
    if (filled != rows) throw std::runtime_error("a reduced band has " + std::to_string(filled) + " rows, not " +
                                                 std::to_string(rows));
    return band;
}

// The rows of a made level, kept on disk while the level before it is written (an unnamed file in
// the destination's folder, gone when closed), so that each level is made from the one before it
// instead of from the source again.
class RowSpill {
public:
    RowSpill(const std::string& folder, std::size_t row_bytes) : _row_bytes(row_bytes) {
#ifdef O_TMPFILE
        // Creates a file without a name in the folder. Not every file system supports this, and a
        // failure here leaves _fd negative, which leads to the named fallback below.
        _fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
        if (_fd < 0) {
            std::string name = folder + "/.lumenfield-levels-XXXXXX";
            // mkstemp replaces the X's in place, hence the mutable data(). Unlinking at once
            // removes the name while the open descriptor keeps the data, so even a crash leaves no
            // file behind.
            _fd = ::mkstemp(name.data());
            if (_fd >= 0) ::unlink(name.c_str());
        }
        if (_fd < 0) throw std::runtime_error("cannot create a scratch file in '" + folder + "': " + std::strerror(errno));
    }
    ~RowSpill() {
        if (_fd >= 0) ::close(_fd);
    }
    // A copy would close the same descriptor a second time.
    RowSpill(const RowSpill&) = delete;
    RowSpill& operator=(const RowSpill&) = delete;

    // Puts the rows after those already stored. The rows must be _row_bytes wide, which is not
    // checked here: write_pyramid sizes the file from the plan of the next level.
    void append(const NdArray& rows) {
        const NdArray c = rows.contiguous();
        io(c.data(), static_cast<std::size_t>(c.dim(0)) * _row_bytes, _rows * _row_bytes, true);
        _rows += static_cast<std::size_t>(c.dim(0));
    }
    // `y` counts from the first row appended, independent of earlier reads. `row_shape` is the
    // shape of one row, (X) or (X, S), and must amount to _row_bytes. Asking for rows beyond those
    // appended throws through io.
    NdArray read(DType dtype, const Shape& row_shape, int64_t y, int64_t rows) {
        Shape shape{rows};
        shape.insert(shape.end(), row_shape.begin(), row_shape.end());
        NdArray out = NdArray::empty(dtype, shape);
        io(out.data(), static_cast<std::size_t>(rows) * _row_bytes, static_cast<std::size_t>(y) * _row_bytes, false);
        return out;
    }

private:
    // Repeats until the full length is moved, as pread and pwrite may handle less than asked or be
    // interrupted by a signal. A return of 0 on reading means the end of the file; errno is not
    // set then, so it is reported as EIO.
    void io(std::byte* data, std::size_t length, std::size_t offset, bool write) {
        while (length > 0) {
            const ssize_t n = write ? ::pwrite(_fd, data, length, static_cast<off_t>(offset))
                                    : ::pread(_fd, data, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw std::runtime_error(std::string(write ? "cannot write" : "cannot read") + " the scratch file of a level: " +
                                         std::strerror(n < 0 ? errno : EIO));
            data += n, offset += static_cast<std::size_t>(n), length -= static_cast<std::size_t>(n);
        }
    }
    int _fd = -1;
    std::size_t _row_bytes = 0;
    std::size_t _rows = 0;
};

}  // namespace

// Writes each plane from its largest level to its smallest. Level 0 and unhalved levels are read
// from the loader; a later level with halvings is made from the rows of the level before it,
// passed on through a RowSpill. The order of the directories matters, since libtiff ties the
// reduced levels to the plane written just before them.
void write_pyramid(int fd, const std::string& path, BaseLoader& loader, PyramidAccess* pyramid,
                   const ConversionPlan& plan, const ImageConverter::ProgressCallback& progress,
                   const ImageConverter::CancelCallback& cancelled) {
    // libtiff keeps a pointer to this, so it is declared outside the try block and is still alive
    // when the catch block closes the file.
    TiffMessages messages;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, on_tiff_error, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, on_tiff_warning, nullptr);
    // "w8" selects BigTIFF with its 64-bit offsets, so the output can exceed 4 GB.
    TIFF* tif = TIFFFdOpenExt(fd, path.c_str(), "w8", opts);
    TIFFOpenOptionsFree(opts);
    if (!tif) {
        ::close(fd);
        throw std::runtime_error("cannot start the TIFF file '" + path + "': " + messages.last);
    }
    bool closed = false;
    // Builds the exception and leaves the throw to the caller.
    auto fail = [&](const std::string& what) -> std::runtime_error {
        return std::runtime_error(what + " '" + path + "'" + (messages.last.empty() ? "" : ": " + messages.last));
    };
    try {
        const Codec codec = codec_of(plan);
        const bool colour = plan.is_colour();
        const int64_t spp = colour ? plan.plane_shape[2] : 1;
        const int64_t dims_t = plan.output_shape[0], dims_z = plan.output_shape[1];
        const int64_t channels = colour ? 1 : plan.output_shape[2];
        const std::string description = ome_xml(plan, std::filesystem::path(plan.destination_path).filename().string());
        const int64_t tile = plan.tile;
        const auto level_count = static_cast<uint16_t>(plan.levels.size());
        // Placeholder offsets for the SubIFDs. With the tag set to n entries, libtiff takes the
        // next n directories written as the children and fills in their offsets; 4 levels need 3
        // entries. The single entry for a one-level pyramid goes unused.
        const std::vector<toff_t> sub_offsets(level_count > 1 ? level_count - 1 : 1, 0);
        PlaneBands bands(loader, pyramid, plan);
        // Scratch files go next to the output; a bare file name has no parent path and means the
        // current directory.
        std::string folder = std::filesystem::path(path).parent_path().string();
        if (folder.empty()) folder = ".";
        auto row_shape = [&](int64_t width) { return colour ? Shape{width, spp} : Shape{width}; };
        int64_t done = 0, plane_number = 0;
        const int sample_format = plan.dtype() == DType::f32 || plan.dtype() == DType::f64 ? SAMPLEFORMAT_IEEEFP
                                  : dtype_is_signed(plan.dtype())                          ? SAMPLEFORMAT_INT
                                                                                           : SAMPLEFORMAT_UINT;
        for (int64_t t = 0; t < dims_t; ++t)
            for (int64_t z = 0; z < dims_z; ++z)
                for (int64_t c = 0; c < channels; ++c) {
                    ++plane_number;
                    const int64_t channel = colour ? 0 : c;
                    // The made level after the one being written, when there is one, is filled
                    // from this level's rows as they pass.
                    std::unique_ptr<RowSpill> spill_in, spill_out;
                    for (std::size_t k = 0; k < plan.levels.size(); ++k) {
                        const PyramidLevelPlan& l = plan.levels[k];
                        // The rows collected during the previous level become this level's input.
                        // The assignment also closes the scratch file before that, so a plane
                        // holds at most two at a time.
                        spill_in = std::move(spill_out);
                        // For k > 0 with halvings the previous pass has created the spill, so such
                        // a level does not go back to the loader. The plan must therefore make it
                        // exactly one halving of the level before it, whatever its own `halvings`
                        // says.
                        const bool made = k > 0 && l.halvings > 0 && spill_in != nullptr;
                        if (k + 1 < plan.levels.size() && plan.levels[k + 1].halvings > 0) {
                            const PyramidLevelPlan& next = plan.levels[k + 1];
                            spill_out = std::make_unique<RowSpill>(
                                folder, static_cast<std::size_t>(next.width * spp) * dtype_size(plan.dtype()));
                        }
                        // TIFFWriteDirectory starts the next directory with empty fields, so the
                        // tags are set again for every level.
                        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, k == 0 ? 0 : FILETYPE_REDUCEDIMAGE);
                        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(l.width));
                        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(l.height));
                        TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(tile));
                        TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(tile));
                        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(spp));
                        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(dtype_size(plan.dtype()) * 8));
                        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sample_format);
                        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
                        // Must come before the predictor and the JPEG settings: libtiff knows the
                        // tags that belong to a codec only once the compression is chosen.
                        TIFFSetField(tif, TIFFTAG_COMPRESSION, codec.compression);
                        if (codec.jpeg && colour) {
                            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
                            TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
                        } else {
                            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
                        }
                        if (codec.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, codec.predictor);
                        TIFFSetField(tif, TIFFTAG_SOFTWARE, "Lumenfield");
                        // OME readers look for the XML in the first IFD of the file, so the other
                        // planes and levels go without it.
                        if (plane_number == 1 && k == 0) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
                        if (plan.pixel_size_x_um && plan.pixel_size_y_um) {
                            // The real ratio of the sizes is used, not a power of two, so levels
                            // taken from the source with other steps stay right. At 0.25 um per
                            // pixel level 0 has 40000 pixels per cm; a level a quarter as wide has
                            // 1 um pixels and 10000 per cm.
                            const double fx = static_cast<double>(plan.levels[0].width) / static_cast<double>(l.width);
                            const double fy = static_cast<double>(plan.levels[0].height) / static_cast<double>(l.height);
                            TIFFSetField(tif, TIFFTAG_XRESOLUTION, 10000.0 / (*plan.pixel_size_x_um * fx));
                            TIFFSetField(tif, TIFFTAG_YRESOLUTION, 10000.0 / (*plan.pixel_size_y_um * fy));
                            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
                        }
                        if (k == 0 && level_count > 1)
                            TIFFSetField(tif, TIFFTAG_SUBIFD, static_cast<uint16_t>(level_count - 1), sub_offsets.data());

                        // Rounded up, so a partial last tile counts: 1300 pixels with tile 512
                        // give 3 tiles.
                        const int64_t across = (l.width + tile - 1) / tile;
                        const std::string message = "Writing level " + std::to_string(k + 1) + " of " +
                                                    std::to_string(plan.levels.size()) + " (plane " +
                                                    std::to_string(plane_number) + " of " +
                                                    std::to_string(plan.total_planes) + ")...";
                        std::vector<std::string> encoded(static_cast<std::size_t>(across));
                        // The next tile row is read (and decoded) while this one is encoded and
                        // written; the loader is still used by one thread at a time.
                        RowSpill* spill = spill_in.get();
                        // The reader thread shares `bands` and the spill by reference or pointer.
                        // That holds because `ahead` is declared after them, and the destructor of
                        // a future from std::async waits for its task, also when an exception
                        // leaves this scope.
                        auto read_row = [&, made, spill](int64_t y) {
                            const int64_t rows = std::min(tile, l.height - y);
                            return made ? spill->read(plan.dtype(), row_shape(l.width), y, rows)
                                        : level_band(bands, plan, l, y, rows, t, z, channel);
                        };
                        std::future<NdArray> ahead = std::async(std::launch::async, read_row, 0);
                        for (int64_t y = 0; y < l.height; y += tile) {
                            if (cancelled && cancelled()) throw ConversionCancelledError("Conversion canceled.");
                            // Waits for the read to end, and rethrows what it threw. Only then is
                            // the next read started below, which is what keeps the loader to one
                            // thread at a time.
                            const NdArray band = ahead.get();
                            if (y + tile < l.height) ahead = std::async(std::launch::async, read_row, y + tile);
                            // Tile rows are even (but the last), so halving them band by band is
                            // halving the level.
                            if (spill_out) spill_out->append(halve_plane(band));
                            parallel_for(static_cast<std::size_t>(across), 0, [&](std::size_t i) {
                                encoded[i] = encode_tile(codec, plan, band, static_cast<int64_t>(i) * tile, spp);
                            });
                            // The tiles of a row are written one by one on this thread after all
                            // of them are encoded, since a TIFF handle must not be used by several
                            // threads at once.
                            for (int64_t i = 0; i < across; ++i) {
                                std::string& bytes = encoded[static_cast<std::size_t>(i)];
                                // TIFFComputeTile expects pixel coordinates, not tile counts,
                                // hence i * tile.
                                const ttile_t index = TIFFComputeTile(tif, static_cast<uint32_t>(i * tile),
                                                                      static_cast<uint32_t>(y), 0, 0);
                                // The raw call stores the bytes as given, without running
                                // libtiff's own codec, so the tags set above must describe what
                                // encode_tile produced.
                                if (TIFFWriteRawTile(tif, index, bytes.data(), static_cast<tmsize_t>(bytes.size())) < 0)
                                    throw fail("cannot write");
                                // Swapping with an empty string gives the memory back at once;
                                // clear() could keep the capacity.
                                std::string().swap(bytes);
                            }
                            // Progress counts tiles, added up over all levels and planes.
                            done += across;
                            if (progress) progress(done, plan.progress_total, message);
                        }
                        // Completes this level's IFD; for level 0 it also makes the following
                        // directories its SubIFDs.
                        if (!TIFFWriteDirectory(tif)) throw fail("cannot write");
                    }
                }
        // Hands over what libtiff still holds, so that the fdatasync after it covers the whole
        // file.
        if (!TIFFFlush(tif)) throw fail("cannot write");
        if (::fdatasync(fd) != 0) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
        // Owner-only while it was written; the finished file gets the usual permissions.
        if (!make_partial_file_shareable(fd)) throw std::runtime_error("cannot write '" + path + "': " + std::strerror(errno));
        // Set before the close, so that the catch block cannot close the handle a second time.
        closed = true;
        TIFFClose(tif);  // closes fd
    } catch (...) {
        // Closes fd too, so the caller must not close it after a failure either. The incomplete
        // file itself is left in place by this function.
        if (!closed) TIFFClose(tif);
        throw;
    }
}

}  // namespace lumenfield::export_detail
