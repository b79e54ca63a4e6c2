// Admission of image work: at most `slots` views decode at once and their
// estimated memory stays within a budget; waiters are served in the order
// they came, and give up at their deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "image_source.h"

namespace kavo::serve {

class WorkLimit {
public:
    // budgetBytes 0: no memory budget.
    WorkLimit(int32_t slots, uint64_t budgetBytes);

    // Waits for a slot and `bytes` of the budget (a request larger than the
    // whole budget runs alone). False at the deadline or after close.
    bool acquire(uint64_t bytes, Clock::time_point deadline);
    void release(uint64_t bytes);
    // Wakes every waiter and refuses new ones (shutdown).
    void close();

private:
    bool fits(uint64_t bytes) const;

    const int32_t slots_;
    const uint64_t budget_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<uint64_t> waiting_;  // tickets in arrival order
    uint64_t nextTicket_ = 0;
    int32_t running_ = 0;
    uint64_t reserved_ = 0;
    bool closed_ = false;
};

// Holds a WorkLimit's grant for a scope.
class WorkGrant {
public:
    WorkGrant(WorkLimit& limit, uint64_t bytes) : limit_(limit), bytes_(bytes) {}
    ~WorkGrant() {
        if (held_) limit_.release(bytes_);
    }
    bool acquire(Clock::time_point deadline) { return held_ = limit_.acquire(bytes_, deadline); }

private:
    WorkLimit& limit_;
    uint64_t bytes_;
    bool held_ = false;
};

}  // namespace kavo::serve
