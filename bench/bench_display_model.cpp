// lumenfield-bench-display-model: the display model's renders, timed in-process; prints one JSON line.
//   lumenfield-bench-display-model [REPEATS]
// "single_ms": one 2048 x 2048 uint16 channel under the documented stretch (today's display);
// "composite_ms": four such channels each through its colour, added; "composite_limits_ms": the
// same with limits set (no range scan); "drag_4096_ms": one 4096 x 4096 uint16 channel redrawn with
// new limits, as while a limit is dragged (redraws a second = 1000 / that); "composite_8000x4_ms" and
// "single_8000_ms": four 8000 x 8000 channels (and one) shown reduced to 4096. Medians of REPEATS.
// The "_cpu_ms" figures are the processor time of all threads: on a shared, loaded machine a wall
// time of several milliseconds includes waits for a core, which a sub-millisecond one mostly escapes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.h"
#include "core/display_model.h"

using namespace lumenfield;
using Clock = std::chrono::steady_clock;

namespace {

NdArray plane(int64_t n, int seed) {
    NdArray a = NdArray::empty(DType::u16, {n, n});
    auto* p = a.ptr<uint16_t>();
    uint32_t s = 2463534242u + static_cast<uint32_t>(seed);
    for (int64_t i = 0; i < n * n; ++i) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        p[i] = static_cast<uint16_t>((i % n) * 7 + (s & 1023));
    }
    return a;
}

struct Timing {
    double wall_ms = 0.0;
    double cpu_ms = 0.0;
};

template <typename F> Timing median_ms(int repeats, F&& f) {
    std::vector<double> times, cpu;
    for (int i = 0; i < repeats; ++i) {
        const double cpu_start = bench::cpu_ms();
        const auto start = Clock::now();
        f(i);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpu.push_back(bench::cpu_ms() - cpu_start);
    }
    return {bench::median(times), bench::median(cpu)};
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::vector<DisplayLayer> four;
    for (int c = 0; c < 4; ++c) four.push_back({plane(2048, c), {}});
    for (int c = 0; c < 4; ++c) four[static_cast<std::size_t>(c)].display.colour = default_composite_colour(c, 4);
    const std::vector<DisplayLayer> one = {{four[0].plane, {}}};
    const Timing single = median_ms(repeats, [&](int) { render_layers(one, 4096, ResampleFilter::lanczos); });
    const Timing composite = median_ms(repeats, [&](int) { render_layers(four, 4096, ResampleFilter::lanczos); });
    std::vector<DisplayLayer> limited = four;
    for (DisplayLayer& l : limited) l.display.limits = DisplayLimits{100, 6000};
    const Timing limits = median_ms(repeats, [&](int) { render_layers(limited, 4096, ResampleFilter::lanczos); });
    std::vector<DisplayLayer> big = {{plane(4096, 9), {}}};
    const Timing drag = median_ms(repeats, [&](int i) {
        big[0].display.limits = DisplayLimits{100.0 + i * 10, 20000.0 - i * 10};
        render_layers(big, 4096, ResampleFilter::lanczos);
    });
    // Four 8000 x 8000 channels shown reduced to a 4096 display, as when a plane of a composite is shown.
    std::vector<DisplayLayer> large;
    for (int c = 0; c < 4; ++c) large.push_back({plane(8000, 20 + c), {}});
    for (int c = 0; c < 4; ++c) large[static_cast<std::size_t>(c)].display.colour = default_composite_colour(c, 4);
    const Timing large_four = median_ms(std::min(repeats, 3), [&](int) { render_layers(large, 4096, ResampleFilter::lanczos); });
    const std::vector<DisplayLayer> large_one = {{large[0].plane, {}}};
    const Timing large_single =
        median_ms(std::min(repeats, 3), [&](int) { render_layers(large_one, 4096, ResampleFilter::lanczos); });
    std::printf("{\"composite_8000x4_ms\": %.1f, \"single_8000_ms\": %.1f, ", large_four.wall_ms, large_single.wall_ms);
    std::printf("\"single_ms\": %.2f, \"composite_ms\": %.2f, \"composite_limits_ms\": %.2f, "
                "\"composite_ratio\": %.2f, \"drag_4096_ms\": %.2f, \"drag_redraws_per_s\": %.1f, ",
                single.wall_ms, composite.wall_ms, limits.wall_ms, composite.wall_ms / single.wall_ms, drag.wall_ms,
                1000.0 / drag.wall_ms);
    std::printf("\"single_cpu_ms\": %.2f, \"composite_cpu_ms\": %.2f, \"composite_limits_cpu_ms\": %.2f, "
                "\"composite_cpu_ratio\": %.2f, \"drag_4096_cpu_ms\": %.2f}\n",
                single.cpu_ms, composite.cpu_ms, limits.cpu_ms, composite.cpu_ms / single.cpu_ms, drag.cpu_ms);
    return 0;
}
