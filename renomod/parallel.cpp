#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {
std::atomic<int> requested{0};
}  // namespace

void SetComputeThreads(int threads) { requested = std::max(0, threads); }

int ComputeThreads()
{
    const int n = requested;
    if (n > 0) return n;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void ParallelFor(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body)
{
    if (n == 0) return;
    grain = std::max<size_t>(grain, 1);
    const size_t chunks = (n + grain - 1) / grain;
    const size_t threads = std::min<size_t>(static_cast<size_t>(ComputeThreads()), chunks);
    if (threads <= 1) {
        for (size_t begin = 0; begin < n; begin += grain) body(begin, std::min(n, begin + grain));
        return;
    }

    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorMutex;
    auto work = [&] {
        for (size_t c; !failed && (c = next.fetch_add(1)) < chunks;) {
            try {
                body(c * grain, std::min(n, (c + 1) * grain));
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
}
