#include "parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::atomic<int> requested{0};

// A thread already inside a loop runs a nested loop on its own.
thread_local bool insideLoop = false;

// Threads kept between loops: starting a dozen threads costs about half a
// millisecond, which a run of several short loops (k-means) would pay often.
class Pool {
public:
    static Pool& Shared()
    {
        // Never destroyed; its threads are stopped and joined at exit, before
        // the leak checker of a sanitizer build looks at the threads.
        static Pool* pool = [] {
            Pool* p = new Pool;
            std::atexit([] { Shared().Stop(); });
            return p;
        }();
        return *pool;
    }

    void Run(size_t n, size_t grain, size_t threads, const std::function<void(size_t, size_t)>& body)
    {
        std::lock_guard<std::mutex> one(calls);  // one loop at a time
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (stopping) {  // the process is ending: no more threads
                lock.unlock();
                for (size_t begin = 0; begin < n; begin += grain) body(begin, std::min(n, begin + grain));
                return;
            }
            while (workers.size() < threads - 1) {
                const size_t index = workers.size();
                workers.emplace_back([this, index] { Serve(index); });
            }
            job = {&body, n, grain, (n + grain - 1) / grain};
            next = 0;
            failed = false;
            error = nullptr;
            helpers = threads - 1;
            busy = helpers;
            ++generation;
        }
        wake.notify_all();
        Work();
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return busy == 0; });
        if (error) std::rethrow_exception(error);
    }

private:
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& t : workers) t.join();
        workers.clear();
    }

    struct Job {
        const std::function<void(size_t, size_t)>* body;
        size_t n, grain, chunks;
    };

    void Serve(size_t index)
    {
        insideLoop = true;
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return generation != seen || stopping; });
            if (stopping) return;
            seen = generation;
            if (index >= helpers) continue;  // this loop wants fewer threads
            lock.unlock();
            Work();
            lock.lock();
            if (--busy == 0) done.notify_one();
        }
    }

    void Work()
    {
        const bool outer = insideLoop;
        insideLoop = true;
        for (size_t c; !failed && (c = next.fetch_add(1)) < job.chunks;) {
            try {
                (*job.body)(c * job.grain, std::min(job.n, (c + 1) * job.grain));
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
        insideLoop = outer;
    }

    std::mutex calls;
    std::mutex mutex;
    std::condition_variable wake, done;
    std::vector<std::thread> workers;
    Job job{};
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    size_t helpers = 0;  // workers that take part in the current loop
    size_t busy = 0;     // of those, the ones not yet done with it
    uint64_t generation = 0;
    bool stopping = false;
};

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
    if (threads <= 1 || insideLoop) {
        for (size_t begin = 0; begin < n; begin += grain) body(begin, std::min(n, begin + grain));
        return;
    }
    Pool::Shared().Run(n, grain, threads, body);
}
