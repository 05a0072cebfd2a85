#include "core/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/system_info.h"

namespace lumenfield {

namespace {

// Threads started on first use and kept for the life of the process. A job is a short function
// that joins one parallel_for; jobs that start after their call has finished return at once.
class WorkerPool {
public:
    static WorkerPool& shared() {
        static WorkerPool pool(parallel_threads() - 1);
        return pool;
    }

    ~WorkerPool() {
        {
            std::lock_guard lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        for (auto& t : _threads) t.join();
    }

    // Queues up to `n` jobs; returns how many were queued (none when the pool has no threads).
    std::size_t post(std::size_t n, const std::function<void()>& job) {
        std::lock_guard lock(_mutex);
        n = std::min(n, _threads.size());
        for (std::size_t i = 0; i < n; ++i) _jobs.push_back(job);
        if (n) _wake.notify_all();
        return n;
    }

private:
    explicit WorkerPool(int helpers) {
        for (int i = 0; i < helpers; ++i) {
            try {
                _threads.emplace_back([this] { _run(); });
            } catch (const std::system_error&) {
                break;  // fewer threads than hoped for: the callers share the work
            }
        }
    }

    void _run() {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [&] { return _stopping || !_jobs.empty(); });
                if (_jobs.empty()) return;
                job = std::move(_jobs.front());
                _jobs.pop_front();
            }
            job();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    std::vector<std::thread> _threads;
    bool _stopping = false;
};

// What the threads of one call share. Pool jobs hold it by shared pointer: a job that starts
// after the call has returned finds it closed and leaves without touching the caller's frame.
struct Call {
    std::size_t count = 0;
    const std::function<WorkItem()>* make_worker = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex mutex;
    std::condition_variable left;
    int active = 0;       // threads inside run()
    bool closed = false;  // the caller has finished: no thread may join any more

    void run() {
        try {
            const WorkItem work = (*make_worker)();
            while (!failed.load(std::memory_order_relaxed)) {
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= count) return;
                work(i);
            }
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
            failed = true;
        }
    }
};

}  // namespace

int parallel_threads() {
    static const int n = [] {
        std::optional<int> cores;
        try {
            cores = system_info::logical_core_count();
        } catch (...) {
        }
        if (!cores || *cores <= 0) {
            const unsigned hw = std::thread::hardware_concurrency();
            if (hw > 0) cores = static_cast<int>(hw);
        }
        return cores && *cores > 0 ? *cores : 4;
    }();
    return n;
}

void parallel_for(std::size_t count, int threads, const std::function<WorkItem()>& make_worker) {
    if (count == 0) return;
    if (threads <= 0) threads = parallel_threads();
    const std::size_t helpers = std::min<std::size_t>(static_cast<std::size_t>(threads) - 1, count - 1);
    auto call = std::make_shared<Call>();
    call->count = count;
    call->make_worker = &make_worker;
    if (helpers > 0) {
        WorkerPool::shared().post(helpers, [call] {
            {
                std::lock_guard lock(call->mutex);
                if (call->closed || call->next.load() >= call->count) return;
                ++call->active;
            }
            call->run();
            {
                std::lock_guard lock(call->mutex);
                --call->active;
            }
            call->left.notify_all();
        });
    }
    call->run();
    std::unique_lock lock(call->mutex);
    call->closed = true;
    call->left.wait(lock, [&] { return call->active == 0; });
    if (call->error) std::rethrow_exception(call->error);
}

void parallel_for(std::size_t count, int threads, const WorkItem& work) {
    parallel_for(count, threads, std::function<WorkItem()>([&work] { return work; }));
}

}  // namespace lumenfield
