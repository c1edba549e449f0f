// The series store: series of an in-memory image or of a file read on demand,
// and the frames of a checked series set read ahead of a run that asks for
// them in order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "kelHost.h"
#include "image_files.h"
#include "voxel_files.h"

// The series of one checked set, in order; a series takes itself out when it goes.
struct kelSeriesSequence {
    std::vector<kelStoredSeries*> members;
    size_t last = std::numeric_limits<size_t>::max();  // the position asked for last
};

// A frame's read ahead. Every field but `file` is the reader's, under its lock.
struct kelFrameAhead {
    enum State { Idle, Queued, Reading, Read };

    std::string file;
    uint64_t bytes = 0;  // of the image, once the check has seen the header
    State state = Idle;
    kelImage::Pointer image;
    std::string problem;  // why the read gave no image
};

namespace {

std::atomic<int> reads{0};

// The worker threads that read frames ahead, and what they hold.
class Reader {
public:
    static Reader& Shared()
    {
        static Reader reader;
        return reader;
    }

    // The size of a frame whose header the check read; with `keep`, room
    // for the image the check is about to read: false when the frame is read
    // ahead already or would pass the bound.
    bool Checking(const std::shared_ptr<kelFrameAhead>& frame, uint64_t bytes, bool keep)
    {
        std::lock_guard<std::mutex> lock(mutex);
        frame->bytes = bytes;
        if (!keep || frame->state != kelFrameAhead::Idle || !Fits(HeldLocked(), bytes)) return false;
        frame->state = kelFrameAhead::Reading;
        tracked.push_back(frame);
        return true;
    }

    // What the check read for a frame it reserved (null: the check failed).
    void Checked(const std::shared_ptr<kelFrameAhead>& frame, kelImage::Pointer image)
    {
        std::lock_guard<std::mutex> lock(mutex);
        frame->image = image;
        frame->state = image ? kelFrameAhead::Read : kelFrameAhead::Idle;
        if (image) ++reads;
    }

    // Queues the frames of a sequence from `from` on that are neither held
    // by a keeper nor read ahead already, in order, while they fit.
    void Ahead(const kelSeriesSequence& sequence, size_t from)
    {
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
            uint64_t held = HeldLocked();
            for (size_t k = from; k < sequence.members.size(); ++k) {
                kelStoredSeries* series = sequence.members[k];
                if (series == nullptr || series->image || !series->ahead) continue;
                if (series->loaded && series->loaded->Alive()) continue;
                const std::shared_ptr<kelFrameAhead>& frame = series->ahead;
                if (frame->state != kelFrameAhead::Idle || frame->bytes == 0) continue;
                if (!Fits(held, frame->bytes)) break;
                held += frame->bytes;
                frame->state = kelFrameAhead::Queued;
                tracked.push_back(frame);
                queue.push_back(frame);
                queued = true;
            }
            if (queued && threads.empty()) Start();
        }
        if (queued) work.notify_all();
    }

    // The frame's image (or the reason it has none) when it was read ahead,
    // waiting for a read under way; false when the caller must read it.
    bool Take(kelFrameAhead& frame, kelImage::Pointer& image, std::string& problem)
    {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return frame.state != kelFrameAhead::Reading; });
        const bool read = frame.state == kelFrameAhead::Read;
        if (read) {
            image = frame.image;
            problem = frame.problem;
            frame.image = nullptr;
            frame.problem.clear();
        }
        frame.state = kelFrameAhead::Idle;  // a queued one is the caller's to read now
        return read;
    }

    uint64_t Held()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return HeldLocked();
    }

    void SetBound(uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        bound = bytes;
    }

    ~Reader()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            for (const auto& queued : queue)
                if (auto frame = queued.lock()) frame->state = kelFrameAhead::Idle;
            queue.clear();
        }
        work.notify_all();
        for (std::thread& t : threads) t.join();  // each ends after the read it is in
    }

private:
    Reader() { kelVoxelFiles::StartUnmapper(); }

    uint64_t HeldLocked()
    {
        uint64_t held = 0;
        auto gone = std::remove_if(tracked.begin(), tracked.end(), [&](const std::weak_ptr<kelFrameAhead>& w) {
            const auto frame = w.lock();
            if (!frame || frame->state == kelFrameAhead::Idle) return true;
            if (frame->state != kelFrameAhead::Read || frame->image) held += frame->bytes;  // a failure holds nothing
            return false;
        });
        tracked.erase(gone, tracked.end());
        return held;
    }

    // Whether a frame of `bytes` may be added to what is held: always when nothing is.
    bool Fits(uint64_t held, uint64_t bytes) const { return held == 0 || (bytes <= bound && held <= bound - bytes); }

    void Start()
    {
        const unsigned workers = kelProcessors();
        try {
            for (unsigned t = 0; t < workers; ++t) threads.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // fewer workers; with none, every frame is read when it is asked for
        }
    }

    void Work()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [&] { return stopping || !queue.empty(); });
            if (stopping) return;
            const std::shared_ptr<kelFrameAhead> frame = queue.front().lock();
            queue.pop_front();
            if (!frame || frame->state != kelFrameAhead::Queued) continue;  // gone, or read by its asker
            frame->state = kelFrameAhead::Reading;
            lock.unlock();
            kelImage::Pointer image;
            std::string problem;
            try {
                image = kelReadImage(frame->file);
            } catch (const std::exception& e) {
                problem = e.what();  // names the file
            } catch (...) {
                problem = kelEcho(frame->file) + ": cannot be read";  // nothing may end the worker
            }
            lock.lock();
            frame->image = image;
            frame->problem = problem;
            frame->state = kelFrameAhead::Read;
            if (image) ++reads;
            done.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable work, done;
    std::deque<std::weak_ptr<kelFrameAhead>> queue;
    std::vector<std::weak_ptr<kelFrameAhead>> tracked;  // what may count as held
    std::vector<std::thread> threads;
    uint64_t bound = kelReadAheadBound;
    bool stopping = false;
};

kelKeeper<kelSeries> NewSeries(const kelTime& time, const std::string& source, kelStoredSeries*& stored)
{
    stored = new kelStoredSeries;
    auto series = kelKeeper<kelSeries>::Hold(stored);
    series->info = kelKeeper<kelSeriesInfo>::Hold(new kelSeriesInfo{time, source});
    return series;
}

// Notes that a run asked for the series; a run that asks in order has the
// next frames read ahead.
void Asked(kelStoredSeries& series)
{
    kelSeriesSequence& sequence = *series.sequence;
    const size_t k = series.position;
    const bool inOrder = k > 0 && sequence.last == k - 1;
    sequence.last = k;
    if (inOrder) Reader::Shared().Ahead(sequence, k + 1);
}

}  // namespace

kelStoredSeries::~kelStoredSeries()
{
    if (sequence) sequence->members[position] = nullptr;
}

kelSeriesManager* kelSeriesManager::GetInstance()
{
    struct Store : kelSeriesManager {};
    static Store store;
    return &store;
}

kelKeeper<kelCube> kelSeriesManager::GetCube(kelWatcher<kelSeries> watcher)
{
    auto* series = static_cast<kelStoredSeries*>(watcher.Get());
    if (series == nullptr) return kelKeeper<kelCube>::Hold(new kelCube);

    if (series->image) {
        auto cube = kelKeeper<kelCube>::Hold(new kelCube);
        cube->SetObj(series->image);
        return cube;
    }
    if (series->loaded && series->loaded->Alive()) {
        if (series->sequence) Asked(*series);
        return series->loaded->Lock();
    }

    auto cube = kelKeeper<kelCube>::Hold(new kelCube);
    series->problem.clear();
    kelImage::Pointer image;
    const bool ahead = series->ahead && Reader::Shared().Take(*series->ahead, image, series->problem);
    if (series->sequence) Asked(*series);  // after the take, so that its room counts
    if (!ahead && !series->file.empty()) {
        try {
            image = kelReadImage(series->file);
            ++reads;
        } catch (const std::exception& e) {
            series->problem = e.what();  // names the file
        }
    }
    cube->SetObj(image);
    series->loaded.reset(new kelWatcher<kelCube>(cube));
    return cube;
}

std::string kelSeriesManager::GetProblem(kelWatcher<kelSeries> watcher)
{
    auto* series = static_cast<kelStoredSeries*>(watcher.Get());
    if (series == nullptr) return "the series is gone";
    return series->image ? std::string() : series->problem;
}

namespace kelHost {

kelKeeper<kelSeries> MakeSeries(kelImage::Pointer image, const kelTime& time)
{
    kelStoredSeries* stored = nullptr;
    auto series = NewSeries(time, "memory", stored);
    stored->image = image;
    return series;
}

kelKeeper<kelSeries> MakeSeries(const std::string& file, const kelTime& time)
{
    kelStoredSeries* stored = nullptr;
    auto series = NewSeries(time, file, stored);
    stored->file = file;
    return series;
}

kelStoredSeries& Stored(const kelKeeper<kelSeries>& series) { return *static_cast<kelStoredSeries*>(series.Get()); }

int ReadsDone() { return reads; }

std::vector<kelImageCheck> CheckSeries(const kelSeriesSet& set)
{
    auto sequence = std::make_shared<kelSeriesSequence>();
    std::vector<kelStoredSeries*> files;  // by position; null for the others
    for (size_t k = 0; k < set.size(); ++k) {
        auto* series = static_cast<kelStoredSeries*>(set[k].Get());
        sequence->members.push_back(series);
        const bool file = series != nullptr && !series->image && !series->file.empty();
        files.push_back(file ? series : nullptr);
        if (series == nullptr) continue;
        if (series->sequence) series->sequence->members[series->position] = nullptr;
        series->sequence = sequence;
        series->position = k;
        if (file && !series->ahead) {
            series->ahead = std::make_shared<kelFrameAhead>();
            series->ahead->file = series->file;
        }
    }

    std::vector<kelImageCheck> results(set.size());
    Reader& reader = Reader::Shared();
    std::mutex order;  // headers one after another, in the set's order, so the first frames are kept first
    size_t next = 0;
    auto work = [&] {
        for (;;) {
            std::unique_lock<std::mutex> lock(order);
            const size_t k = next++;
            if (k >= set.size()) return;
            if (files[k] == nullptr) {
                results[k].ok = set[k].Get() != nullptr;
                results[k].asStored = results[k].ok;
                continue;
            }
            kelFrameCheck frame(files[k]->file);
            const std::shared_ptr<kelFrameAhead>& ahead = files[k]->ahead;
            const bool keep = frame.result.ok && reader.Checking(ahead, frame.Bytes(), frame.MustRead());
            lock.unlock();
            kelImage::Pointer image = frame.Finish(keep);
            if (keep) reader.Checked(ahead, image);
            results[k] = frame.result;
        }
    };
    const size_t threads = std::min<size_t>(set.size(), kelProcessors());
    std::vector<std::thread> workers;
    try {
        for (size_t t = 1; t < threads; ++t) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // fewer threads: the calling thread works too
    }
    work();
    for (std::thread& w : workers) w.join();
    return results;
}

uint64_t ReadAheadHeld() { return Reader::Shared().Held(); }

void SetReadAheadBound(uint64_t bytes) { Reader::Shared().SetBound(bytes); }

}  // namespace kelHost
