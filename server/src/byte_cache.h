// A cache of byte ranges of remote objects, shared by every request: the
// objects are cut in chunks of a fixed size, kept in least-recently-used
// order within a byte budget, and a read fetches only the chunks it lacks,
// each run of missing chunks by one call of the caller's fetch function.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_error.h"

namespace kavo::serve {

class ByteCache {
public:
    // Fills dst with exactly `length` bytes of the object from `offset`.
    using Fetch = std::function<HttpError(uint64_t offset, uint64_t length, uint8_t* dst)>;

    explicit ByteCache(uint64_t capacityBytes, uint32_t chunkBytes = 256 * 1024);

    // Copies bytes [offset, offset + length) of the object `key`, of `size`
    // bytes in all, into dst. The range must lie inside the object.
    HttpError read(const std::string& key, uint64_t size, uint64_t offset, uint64_t length,
                   uint8_t* dst, const Fetch& fetch);

    // Stores bytes the caller fetched itself, from a chunk's start.
    void put(const std::string& key, uint64_t size, uint64_t offset, const uint8_t* data,
             uint64_t length);

    uint64_t bytesHeld() const;
    uint32_t chunkBytes() const { return chunk_; }

private:
    using Chunk = std::shared_ptr<const std::vector<uint8_t>>;
    struct Entry {
        std::string name;
        Chunk chunk;
    };
    Chunk find(const std::string& name);
    void insert(const std::string& name, Chunk chunk);

    const uint64_t capacity_;
    const uint32_t chunk_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;  // most recent first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    uint64_t held_ = 0;
};

}  // namespace kavo::serve
