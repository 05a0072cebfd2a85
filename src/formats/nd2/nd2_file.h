#pragma once
// Reader for Nikon ND2 files of the chunked container (NIS-Elements 3.x and later).
//
// Opening reads the 112-byte header and the chunk map only. Everything else (attributes,
// experiment loops, picture metadata, text information) is decoded on first request from the
// memory-mapped file, and pixels are decoded one frame at a time. Every offset and length taken
// from the file is checked against the file size before use; sizes that would need absurd
// allocations are refused. All failures raise Nd2Error with a short description.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/metadata.h"
#include "core/ndarray.h"

namespace lumenfield {

// Anything wrong with an ND2 file, or a feature of it this reader does not handle.
class Nd2Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace nd2 {

// One node of the metadata tree, shared by the binary "LV" encoding and the XML encoding.
// A level (struct or list) keeps its children in file order; list items have empty names
// (or "no_name" / "i0000000000"-style names in XML), and names may repeat.
struct Variant {
    enum class Kind { none, boolean, integer, unsigned_integer, real, text, bytes, level };

    std::string name;
    Kind kind = Kind::none;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0.0;
    std::string s;  // UTF-8 text, or raw bytes for Kind::bytes
    std::vector<Variant> children;

    bool is_level() const { return kind == Kind::level; }
    // First child with this exact name, or null.
    const Variant* find(std::string_view child_name) const;
    // Follows a path of child names ("sPicturePlanes", "uiCount").
    const Variant* path(std::initializer_list<std::string_view> names) const;
    // Numeric value of a scalar (bool, integers, reals, numeric text); nothing otherwise.
    std::optional<double> number() const;
    std::optional<int64_t> integer() const;
    std::optional<std::string> string() const;
};

// Decodes an LV payload into a level holding its top-level items.
Variant parse_lv(std::span<const std::byte> data);
// Decodes a CLxVariant XML document (UTF-8 or UTF-16) into a level holding the root's items.
Variant parse_variant_xml(std::span<const std::byte> data);
// Chooses the decoder by the payload's first bytes ("<" or a UTF-16 "<" means XML).
Variant parse_metadata_chunk(std::span<const std::byte> data);

}  // namespace nd2

struct Nd2Attributes {
    int64_t width_px = 0;
    int64_t height_px = 0;
    int64_t width_bytes = 0;        // bytes per row including padding
    int64_t components = 1;         // all channels' samples of one pixel
    int64_t bits_per_component_in_memory = 16;
    int64_t bits_per_component_significant = 16;
    int64_t sequence_count = 0;     // frames the writer says it wrote
    int compression = 2;            // 0 lossless (zlib), 1 lossy, 2 none
    int64_t tile_width_px = 0;
    int64_t tile_height_px = 0;
    DType dtype = DType::u16;
};

struct Nd2ChannelRecord {
    std::string name;
    std::optional<double> emission_lambda_nm;
    std::optional<double> excitation_lambda_nm;
};

struct Nd2MicroscopeRecord {
    std::optional<std::string> objective_name;
    std::optional<double> objective_magnification;
    std::optional<double> objective_na;
    std::optional<double> immersion_refractive_index;
    std::optional<double> zoom_magnification;
    std::vector<std::string> modality_flags;
};

struct Nd2Channel {
    int index = 0;
    Nd2ChannelRecord channel;
    Nd2MicroscopeRecord microscope;
};

struct Nd2Metadata {
    std::vector<Nd2Channel> channels;
    std::optional<std::string> microscope_name;
};

struct Nd2VoxelSize {
    std::optional<double> x_um;
    std::optional<double> y_um;
    std::optional<double> z_um;
};

// One loop of the acquisition, outermost first. `type` is the loop's name in the file's
// vocabulary ("TimeLoop", "XYPosLoop", "ZStackLoop", "NETimeLoop", "CustomLoop").
// `parameters` holds what is known of it: "count", and "stepUm" (Z), "periodMs", "durationMs",
// "startMs" (time), "positions" (stage positions).
struct Nd2ExperimentLoop {
    std::string type;
    int64_t count = 0;
    int nesting_level = 0;
    OrderedJson parameters = OrderedJson::object();
};

struct Nd2FrameTime {
    std::optional<double> relative_time_ms;
    std::optional<double> absolute_julian_day_number;
};

struct Nd2FrameChannel {
    std::string name;
    Nd2FrameTime time;
};

struct Nd2FrameMetadata {
    std::vector<Nd2FrameChannel> channels;
};

class Nd2File {
public:
    // Opens the file: header and chunk map only. Throws Nd2Error.
    explicit Nd2File(const std::string& path);
    ~Nd2File();
    Nd2File(const Nd2File&) = delete;
    Nd2File& operator=(const Nd2File&) = delete;

    // Releases the mapping. Arrays already handed out keep their own reference to it.
    void close();

    const std::string& path() const { return _path; }
    // "Ver3.0", "Ver2.1", ...
    const std::string& version() const { return _version; }
    int major_version() const { return _major; }
    std::vector<std::string> chunk_names() const;
    bool has_chunk(const std::string& name) const;

    // Ordered axis sizes in the file's own order: the experiment loops (T, P, Z, U) outermost
    // first, then C, Y, X and, for colour images, S.
    const std::vector<std::pair<char, int64_t>>& sizes();
    std::string axes();
    int64_t size_of(char axis);
    bool is_rgb();
    DType dtype();
    int64_t frame_count();
    const Nd2Attributes& attributes();

    // The sequence number of a frame from one index per loop axis (in sizes() order).
    int64_t frame_number(std::span<const int64_t> loop_indices);

    // Frame `seq` as a Y x X x components array (a view of the file for uncompressed frames).
    // A frame missing from the file reads as zeros.
    NdArray read_frame(int64_t seq);
    // One plane through per-axis indices in sizes() order. Y, X and S must be FULL; every other
    // axis takes a single index. Returns Y x X, or Y x X x S (samples in R, G, B order).
    static constexpr int64_t FULL = -1;
    NdArray read(std::span<const int64_t> index);
    // Every frame in sizes() order: loops..., C, Y, X[, S].
    NdArray read_all();

    Nd2VoxelSize voxel_size();
    const Nd2Metadata& metadata();
    // Text items by name ("description", "date", "optics", "appVersion", ...), non-empty only.
    const std::vector<std::pair<std::string, std::string>>& text_info();
    const std::vector<Nd2ExperimentLoop>& experiment();
    Nd2FrameMetadata frame_metadata(int64_t seq);

    // Decoded metadata chunk by name, for inspection; throws when absent.
    nd2::Variant chunk_variant(const std::string& name);

    // Refusal limits for hostile files.
    static constexpr int64_t MAX_FRAMES = int64_t{1} << 31;
    static constexpr int64_t MAX_SIDE_PX = int64_t{1} << 24;
    static constexpr int64_t MAX_COMPONENTS = 1024;
    static constexpr int64_t MAX_FRAME_BYTES = int64_t{1} << 34;
    static constexpr int64_t MAX_WHOLE_BYTES = int64_t{1} << 36;
    // zlib cannot expand data by more than about 1032:1; a compressed frame or metadata chunk
    // claiming more is lying about its size.
    static constexpr int64_t MAX_INFLATE_RATIO = 1032;

private:
    struct ChunkRef {
        uint64_t offset = 0;
    };
    struct Payload {
        const std::byte* data = nullptr;
        std::size_t size = 0;
    };

    const std::byte* _base() const;
    std::size_t _file_size() const;
    void _read_header();
    bool _read_chunk_map(std::string& why);
    void _scan_chunks();
    void _add_chunk(std::string name, uint64_t offset);
    std::optional<Payload> _payload(const std::string& name) const;
    Payload _payload_at(const std::string& name, uint64_t offset) const;
    std::optional<nd2::Variant> _metadata_chunk(std::initializer_list<const char*> names) const;
    const nd2::Variant* _picture_metadata();
    void _ensure_layout();
    void _ensure_experiment();
    NdArray _channel_plane(const NdArray& frame, int64_t channel) const;

    std::string _path;
    std::shared_ptr<MappedFile> _map;
    std::string _version;
    int _major = 0;
    std::unordered_map<std::string, ChunkRef> _chunks;
    std::unordered_map<int64_t, uint64_t> _frames;

    bool _layout_ready = false;
    Nd2Attributes _attributes;
    int64_t _channels = 1;
    int64_t _samples = 1;  // components per channel
    bool _rgb = false;
    std::vector<std::pair<char, int64_t>> _sizes;
    int64_t _frame_count = 1;

    bool _experiment_ready = false;
    std::vector<Nd2ExperimentLoop> _loops;

    std::optional<nd2::Variant> _picture;
    bool _picture_read = false;
    std::optional<Nd2Metadata> _metadata;
    std::optional<std::vector<std::pair<std::string, std::string>>> _text_info;

    // The last decompressed frame, so that reading its other channels does not inflate again.
    int64_t _cached_seq = -1;
    NdArray _cached_frame;
};

}  // namespace lumenfield
