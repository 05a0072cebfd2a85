#pragma once
// The one worker pool of the engine: tiles, frames and row bands of one request are spread over
// it with parallel_for. The pool holds one thread per logical processor of the machine, less the
// caller's own; the calling thread always takes part, so a call makes progress (and finishes)
// even when every pool thread is busy, and calls may nest.
#include <cstddef>
#include <functional>

namespace lumenfield {

// Threads a parallel_for may use at most on this machine (the caller's included): the machine's
// logical processors, 4 when they cannot be counted.
int parallel_threads();

using WorkItem = std::function<void(std::size_t)>;

// Runs work(i) for every i in [0, count) on up to `threads` threads, the caller's included
// (0 or less: parallel_threads()). Each taking part thread first calls make_worker() once, so
// that it can keep decoder state and scratch buffers of its own across items. The first exception
// stops the items not yet started and is rethrown here once every thread has left. Without pool
// threads to be had, everything runs on the calling thread.
void parallel_for(std::size_t count, int threads, const std::function<WorkItem()>& make_worker);

// The same with one stateless function for every item.
void parallel_for(std::size_t count, int threads, const WorkItem& work);

}  // namespace lumenfield
