// The connection threads of the HTTP server with a bounded queue: a
// connection that finds every thread busy and the queue full is handed to
// a thread that only answers 503 (rejecting() is true there), so that an
// overloaded server says so at once instead of letting clients wait.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kavo::serve {

class ConnectionPool : public httplib::TaskQueue {
public:
    ConnectionPool(size_t threads, size_t queue);
    ~ConnectionPool() override;

    void enqueue(std::function<void()> fn) override;
    // Runs what is queued, then joins the threads.
    void shutdown() override;

    // True on the thread that answers the connections refused.
    static bool rejecting();

private:
    void work(bool rejecter);

    const size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_, refused_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace kavo::serve
