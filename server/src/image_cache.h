// The opened images, kept in least-recently-used order within a count and
// a memory budget, and checked against their source (ImageSource::current)
// each time they are used, so that a changed file is opened again.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "image_source.h"

namespace kavo::serve {

class ImageCache {
public:
    ImageCache(ImageSource& source, size_t maxImages, uint64_t maxBytes);

    // The opened image of an identifier, opening it when needed; errors as
    // ImageSource::open gives them (they are not cached).
    HttpError get(const std::string& identifier, std::shared_ptr<OpenedImage>& out,
                  Clock::time_point deadline);

    size_t count() const;
    uint64_t bytes() const;

private:
    void trim();  // with mutex_ held

    ImageSource& source_;
    const size_t maxImages_;
    const uint64_t maxBytes_;
    mutable std::mutex mutex_;
    std::list<std::pair<std::string, std::shared_ptr<OpenedImage>>> order_;  // recent first
};

}  // namespace kavo::serve
