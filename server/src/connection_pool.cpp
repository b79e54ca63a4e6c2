/*
 * Sorts connection jobs into two queues under one mutex: the worker threads drain one, a single
 * extra thread the other. A thread-local flag marks that extra thread, so a job can ask which kind
 * of thread runs it.
 */
#include "connection_pool.h"

namespace kavo::serve {
namespace {

thread_local bool onRejecter = false;

}  // namespace

ConnectionPool::ConnectionPool(size_t threads, size_t queue) : limit_(queue) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(false); });
    threads_.emplace_back([this] { work(true); });
}

ConnectionPool::~ConnectionPool() { shutdown(); }

bool ConnectionPool::rejecting() { return onRejecter; }

void ConnectionPool::enqueue(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each job holds an accepted socket, so the queues are bounded by
        // the open-file limit as well.
        if (jobs_.size() < limit_)
            jobs_.push_back(std::move(fn));
        else
            refused_.push_back(std::move(fn));
    }
    // Both kinds of thread wait on this condition, so waking just one could pick a thread whose
    // own queue is empty.
    ready_.notify_all();
}

void ConnectionPool::shutdown() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Lets the destructor follow an explicit shutdown().
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void ConnectionPool::work(bool rejecter) {
    onRejecter = rejecter;
    std::deque<std::function<void()>>& mine = rejecter ? refused_ : jobs_;
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !mine.empty(); });
            if (mine.empty()) return;  // stopping, nothing left
            fn = std::move(mine.front());
            mine.pop_front();
        }
        // Runs unlocked, so other threads can queue and take jobs meanwhile.
        fn();
    }
}

}  // namespace kavo::serve
