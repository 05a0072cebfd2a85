// libFuzzer target for the CZI container reader and the CZI metadata parsers: open from memory,
// read the metadata and the directory, decode a few subblocks, list the pyramid subblocks and
// assemble small images. Our own errors are expected answers to bad input; crashes, leaks,
// undefined behaviour and hangs are not.
// JPEG XR subblocks are decoded too: jxrlib runs in a separate decoding process, so a crash inside
// it is an error answer here like any other.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "formats/czi/czi_container.h"
#include "formats/czi/czi_metadata.h"

namespace {

constexpr int64_t MAX_BYTES = int64_t{64} << 20;
constexpr std::size_t MAX_SUBBLOCKS = 32;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto bytes = std::make_shared<std::vector<std::byte>>(reinterpret_cast<const std::byte*>(data),
                                                          reinterpret_cast<const std::byte*>(data) + size);
    try {
        lumenfield::CziContainerReader reader(lumenfield::CziByteSource::from_memory(bytes));
        reader.set_quiet(true);
        reader.set_max_allocation_bytes(MAX_BYTES);
        try {
            if (auto xml = reader.metadata()) {
                lumenfield::czi_spatial_calibration(*xml);
                lumenfield::czi_acquisition_details(*xml);
            }
        } catch (const std::exception&) {
        }
        const auto& directory = reader.subblock_directory();
        std::size_t n = 0;
        for (const auto& entry : directory) {
            if (++n > MAX_SUBBLOCKS) break;
            try {
                auto subblock = reader.read_subblock(entry);
                reader.subblock_data(subblock, true);
            } catch (const std::exception&) {
            }
        }
        reader.filtered_subblock_directory();
        reader.pyramid_tiles();
        if (reader.nbytes() <= MAX_BYTES) reader.asarray();
    } catch (const std::exception&) {
    }
    return 0;
}
