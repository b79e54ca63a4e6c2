/*
 * Looks images up in a recency list and opens those that are absent or that the source no longer
 * reports as current. The mutex covers only the list; checking and opening run outside it, so a
 * slow open does not keep the list locked. Ownership is shared, so an evicted image lives until
 * its last user lets go.
 */
#include "image_cache.h"

namespace kavo::serve {

ImageCache::ImageCache(ImageSource& source, size_t maxImages, uint64_t maxBytes)
    : source_(source), maxImages_(std::max<size_t>(maxImages, 1)), maxBytes_(maxBytes) {}

HttpError ImageCache::get(const std::string& identifier, std::shared_ptr<OpenedImage>& out,
                          Clock::time_point deadline) {
    std::shared_ptr<OpenedImage> found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = order_.begin(); it != order_.end(); ++it) {
            if (it->first != identifier) continue;
            found = it->second;
            order_.splice(order_.begin(), order_, it);
            break;
        }
    }
    if (found && source_.current(identifier, *found)) {
        out = found;
        return {};
    }
    std::shared_ptr<OpenedImage> opened;
    if (HttpError e = source_.open(identifier, opened, deadline)) {
        // A stale entry is dropped here too, so a failed reopening leaves nothing under this
        // identifier.
        std::lock_guard<std::mutex> lock(mutex_);
        order_.remove_if([&](const auto& entry) { return entry.first == identifier; });
        return e;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have opened the same identifier meanwhile; this keeps one entry for each.
    order_.remove_if([&](const auto& entry) { return entry.first == identifier; });
    order_.emplace_front(identifier, opened);
    trim();
    out = opened;
    return {};
}

void ImageCache::trim() {
    uint64_t total = 0;
    for (const auto& entry : order_) total += entry.second->memoryBytes();
    // The newest entry stays even when it alone exceeds the budget; a maxBytes_ of 0 sets no
    // memory limit.
    while (order_.size() > 1 && (order_.size() > maxImages_ || (maxBytes_ && total > maxBytes_))) {
        total -= order_.back().second->memoryBytes();
        order_.pop_back();
    }
}

size_t ImageCache::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_.size();
}

uint64_t ImageCache::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = 0;
    for (const auto& entry : order_) total += entry.second->memoryBytes();
    return total;
}

}  // namespace kavo::serve
