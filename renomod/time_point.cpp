// TimePointArr: the acquisition times of a series set in seconds.
#include <cstdint>

#include "algorithms.h"
#include "kelUtil.h"
#include "run_support.h"

int SecondsBetween(kelTime& a, kelTime& b)
{
    // Unsigned arithmetic wraps without undefined behaviour; the bit pattern
    // is that of the signed 32-bit result.
    const uint32_t s = (a.hour - b.hour) * 3600u + (a.minute - b.minute) * 60u + (a.second - b.second);
    return static_cast<int32_t>(s);
}

void TimePointArr::Run()
{
    kelVariable input = GetStack()->Pop();
    if (!input.IsValid()) return;
    kelSeriesSet* set = input.TryData<kelSeriesSet>();
    if (set == nullptr) {
        PostError("the input is not a series set");
        return;
    }

    kelVariable result = kelVariable::New(kelType::DARR, "Ret");
    // A reference into result, so both the loop and the edit at the last prompt change the array
    // that is pushed.
    std::vector<float>& times = (*result.GetData<kelArray>(0))();

    float sum = 0.0f;
    kelTime clock(0, 0, 0);  // set from the origin before it is read

    int PingSaoNum = 1;
    float Interval = 3.0f;
    kelUtil::scanf("PingSaoNum:%d\nInterval:%f", &PingSaoNum, &Interval);
    if (PingSaoNum < 0) {
        PostError("PingSaoNum must be 0 or more");
        return;
    }

    // Computed in 64 bits because PingSaoNum may be the largest int.
    const int64_t firstAfterOrigin = static_cast<int64_t>(PingSaoNum) + 1;
    // The clock holds whole seconds, so it moves by the truncated interval while the sum takes the
    // full one.
    const int32_t step = TruncToInt(Interval);
    for (size_t i = 0; i < set->size(); ++i) {
        kelKeeper<kelSeries> current = (*set)[i];
        if (static_cast<int64_t>(i) < firstAfterOrigin) {
            times.push_back(sum);
            continue;
        }
        // i is at least 1 here, since firstAfterOrigin is never below 1.
        kelKeeper<kelSeries> previous = (*set)[i - 1];
        kelTime& prev = previous->info->time;
        kelTime& cur = current->info->time;
        if (static_cast<int64_t>(i) == firstAfterOrigin) clock = prev;
        // Series with equal times are spaced by the interval. The clock runs ahead with them, so
        // the next different time is measured from the clock and not from prev; otherwise the
        // added intervals would count twice.
        if (prev == cur) {
            clock += step;
            sum = sum + Interval;
        } else {
            // Negative when cur lies before the clock, so the list need not rise.
            sum = static_cast<float>(static_cast<double>(sum) + SecondsBetween(cur, clock));
            clock = cur;
        }
        times.push_back(sum);
    }

    kelUtil::scanf("Time:", times);
    GetStack()->Push(result);
}
