// ND2: opening (dimensions only) and one plane of a large uncompressed file written by our
// fixture writer, against a plain memory copy of the same plane. Opening should cost the chunk
// map only, so a 40-frame file is timed too for comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/file_handler.h"
#include "fixtures/nd2_writer.h"
#include "bench_util.h"

using namespace lumenfield;
using namespace lumenfield::bench;
using namespace lumenfield::test;
using Clock = std::chrono::steady_clock;

namespace {

double time_ms(auto&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
    double open_ms, plane_ms;
};

Figures measure(const std::filesystem::path& path, int64_t frames, int runs) {
    std::vector<double> open, plane;
    for (int i = 0; i < runs; ++i) {
        open.push_back(time_ms([&] {
            auto l = create_loader(path.string());
            (void)l->get_dimensions();
        }));
        auto l = create_loader(path.string());
        (void)l->get_dimensions();
        const int64_t t = (i * 997) % frames;
        plane.push_back(time_ms([&] {
            Plane p = l->get_slice(t, 0, 0).contiguous();
            if (p.size() == 0) std::abort();
        }));
    }
    return {median(open), median(plane)};
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t frames = argc > 1 ? std::atoll(argv[1]) : 4000;
    const int64_t side = 512;
    auto dir = std::filesystem::temp_directory_path() / "lumenfield-bench-nd2";
    std::filesystem::create_directories(dir);

    Nd2Fixture big;
    big.width = big.height = side;
    big.loops = {{'T', frames, 100.0}};
    big.frame_times = false;
    Nd2Fixture small = big;
    small.loops = {{'T', 40, 100.0}};
    std::printf("writing %lld frames of %lldx%lld uint16 (%.2f GiB)...\n", (long long)frames, (long long)side,
                (long long)side, frames * side * side * 2 / 1073741824.0);
    write_nd2_fixture(dir / "big.nd2", big);
    write_nd2_fixture(dir / "small.nd2", small);

    const Figures b = measure(dir / "big.nd2", frames, 30);
    const Figures s = measure(dir / "small.nd2", 40, 30);

    // The copy a consumer makes of a plane: into a fresh buffer, as an owning copy would.
    std::vector<uint8_t> src(side * side * 2, 1);
    std::vector<double> copies;
    for (int i = 0; i < 30; ++i) {
        copies.push_back(time_ms([&] {
            NdArray dst = NdArray::empty(DType::u16, {side, side});
            std::memcpy(dst.data(), src.data(), src.size());
            if (dst.ptr<uint16_t>()[7] != 257) std::abort();
        }));
    }
    const double copy_ms = median(copies);

    std::printf("open + dimensions: %.2f ms (%lld frames), %.2f ms (40 frames)   goal < 20 ms\n", b.open_ms,
                (long long)frames, s.open_ms);
    std::printf("one plane: %.3f ms; memory copy of a plane: %.3f ms; ratio %.2f   goal <= 1.5\n", b.plane_ms,
                copy_ms, b.plane_ms / copy_ms);
    std::filesystem::remove_all(dir);
    return 0;
}
