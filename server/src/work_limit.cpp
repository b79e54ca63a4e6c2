/*
 * Admits work in arrival order under one mutex. acquire queues a ticket and sleeps until it is
 * first and fits; release and close wake the waiters to test again.
 */
#include "work_limit.h"

#include <algorithm>

namespace kavo::serve {

WorkLimit::WorkLimit(int32_t slots, uint64_t budgetBytes)
    : slots_(std::max(slots, 1)), budget_(budgetBytes) {}

bool WorkLimit::fits(uint64_t bytes) const {
    if (running_ >= slots_) return false;
    // With nothing running any size is admitted, otherwise a request above the budget would wait
    // forever. With a budget of 100 and 60 reserved, 50 more must wait.
    if (budget_ == 0 || running_ == 0) return true;
    return reserved_ + bytes <= budget_;
}

bool WorkLimit::acquire(uint64_t bytes, Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    waiting_.push_back(ticket);
    for (;;) {
        if (closed_) break;
        if (waiting_.front() == ticket && fits(bytes)) {
            waiting_.pop_front();
            ++running_;
            reserved_ += bytes;
            changed_.notify_all();  // the next in line may fit too
            return true;
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            Clock::now() >= deadline)
            break;
    }
    // A waiter that gives up must remove its ticket, or those behind it would never reach the
    // front.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    changed_.notify_all();
    return false;
}

void WorkLimit::release(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    reserved_ -= bytes;
    changed_.notify_all();
}

void WorkLimit::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

}  // namespace kavo::serve
