// libFuzzer target for the ND2 reader: the input is written to a temporary file, opened, and
// everything a loader asks of the reader is requested. Nd2Error is the expected answer to bad
// input; anything else (a crash, a sanitizer report, another exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "formats/nd2/nd2_file.h"

namespace {

// One temporary file per fuzzing process, removed when the process ends.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

const std::string& temp_path() {
    static TempFile file{[] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_nd2_XXXXXX";
        std::vector<char> buf(p.begin(), p.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        if (fd < 0) std::abort();
        close(fd);
        return std::string(buf.data());
    }()};
    return file.path;
}

void exercise(lumenfield::Nd2File& file) {
    using namespace lumenfield;
    const auto sizes = file.sizes();
    file.is_rgb();
    file.dtype();
    file.attributes();
    file.experiment();
    file.voxel_size();
    file.metadata();
    file.text_info();
    if (file.frame_count() > 0) file.frame_metadata(0);

    // Frame 0 through the per-axis read a loader makes, then the raw frame.
    std::vector<int64_t> index;
    for (const auto& [axis, n] : sizes)
        index.push_back(axis == 'Y' || axis == 'X' || axis == 'S' ? Nd2File::FULL : 0);
    const NdArray plane = file.read(index);
    if (plane.size() > 0) plane.value_as_double(std::vector<int64_t>(static_cast<std::size_t>(plane.ndim()), 0));
    file.read_frame(0);
    if (file.frame_count() <= 16) file.read_all();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = temp_path();
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    try {
        lumenfield::Nd2File file(path);
        exercise(file);
    } catch (const lumenfield::Nd2Error&) {
    }
    try {
        lumenfield::nd2::parse_metadata_chunk({reinterpret_cast<const std::byte*>(data), size});
    } catch (const lumenfield::Nd2Error&) {
    }
    return 0;
}
