/*
 * Serves byte ranges out of cached chunks and asks the caller's fetch function for the rest. A
 * read first looks up every chunk it touches, then fetches the missing ones in runs, stores them,
 * and only then copies the wanted bytes out. The mutex guards the list, the index and the byte
 * count for the length of one lookup or insert, and is not held during a fetch. Chunks are shared
 * pointers, so one evicted by another request stays alive while a read still uses it.
 */
#include "byte_cache.h"

#include <algorithm>
#include <cstring>

namespace kavo::serve {
namespace {

// At most this much is fetched by one call, so that a long run of missing
// chunks does not need one buffer of its whole size.
constexpr uint64_t MaxFetchBytes = 8 << 20;

// The index is all digits, so the last '#' separates it from the key even when the key contains a
// '#' itself.
std::string chunkName(const std::string& key, uint64_t index) {
    return key + '#' + std::to_string(index);
}

}  // namespace

// The lower bound also keeps chunk_ from being zero, since offsets are divided by it.
ByteCache::ByteCache(uint64_t capacityBytes, uint32_t chunkBytes)
    : capacity_(capacityBytes), chunk_(std::max<uint32_t>(chunkBytes, 4096)) {}

ByteCache::Chunk ByteCache::find(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    // Moving the node by splice leaves its iterator valid, so index_ needs no update.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->chunk;
}

void ByteCache::insert(const std::string& name, Chunk chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Two reads may fetch the same missing chunk at once; the second copy is dropped here. A chunk
    // larger than the whole budget is refused, so the loop below stops before it evicts the new
    // entry.
    if (index_.count(name) || chunk->size() > capacity_) return;
    order_.push_front({name, chunk});
    index_[name] = order_.begin();
    held_ += chunk->size();
    while (held_ > capacity_ && !order_.empty()) {
        held_ -= order_.back().chunk->size();
        // The name lives in the list node, so the index entry goes before the node.
        index_.erase(order_.back().name);
        order_.pop_back();
    }
}

uint64_t ByteCache::bytesHeld() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

void ByteCache::put(const std::string& key, uint64_t size, uint64_t offset, const uint8_t* data,
                    uint64_t length) {
    if (offset % chunk_) return;
    for (uint64_t at = 0; at < length; at += chunk_) {
        const uint64_t n = std::min<uint64_t>(chunk_, std::min(length, size - offset) - at);
        // Only whole chunks (or the object's last one) are kept.
        if (n != chunk_ && offset + at + n != size) break;
        insert(chunkName(key, (offset + at) / chunk_),
               std::make_shared<std::vector<uint8_t>>(data + at, data + at + n));
    }
}

HttpError ByteCache::read(const std::string& key, uint64_t size, uint64_t offset, uint64_t length,
                          uint8_t* dst, const Fetch& fetch) {
    if (length == 0) return {};
    // Comparing with size - offset avoids the overflow that offset + length could have.
    if (offset > size || length > size - offset) return HttpError(500, "read past the object");
    // With chunks of 262144 bytes, offset 300000 and length 300000 touch chunks 1 to 2.
    const uint64_t first = offset / chunk_, last = (offset + length - 1) / chunk_;
    std::vector<Chunk> chunks(last - first + 1);
    for (uint64_t c = first; c <= last; ++c) chunks[c - first] = find(chunkName(key, c));
    std::vector<uint8_t> run;
    for (uint64_t c = first; c <= last;) {
        if (chunks[c - first]) {
            ++c;
            continue;
        }
        uint64_t end = c;
        // The run grows until a cached chunk, the last chunk or the fetch limit: 32 chunks of 256
        // KiB make 8 MiB.
        while (end + 1 <= last && !chunks[end + 1 - first] &&
               (end + 2 - c) * chunk_ <= MaxFetchBytes)
            ++end;
        const uint64_t from = c * chunk_, to = std::min((end + 1) * chunk_, size);
        try {
            run.resize(to - from);
        } catch (const std::bad_alloc&) {
            return HttpError(503, "out of memory");
        }
        // A failed fetch leaves dst untouched, while the runs fetched before it stay cached.
        if (HttpError e = fetch(from, to - from, run.data())) return e;
        for (uint64_t k = c; k <= end; ++k) {
            const uint64_t a = k * chunk_ - from, b = std::min((k + 1) * chunk_, size) - from;
            auto chunk = std::make_shared<std::vector<uint8_t>>(run.begin() + a, run.begin() + b);
            chunks[k - first] = chunk;
            insert(chunkName(key, k), chunk);
        }
        c = end + 1;
    }
    for (uint64_t c = first; c <= last; ++c) {
        if (chunks[c - first]->size() != std::min<uint64_t>(chunk_, size - c * chunk_))
            return HttpError(502, "source returned a short range");
        // In the example above, chunk 1 gives 224288 bytes to the start of dst and chunk 2 the
        // remaining 75712.
        const uint64_t begin = std::max(offset, c * chunk_);
        const uint64_t end = std::min(offset + length, c * chunk_ + chunks[c - first]->size());
        std::memcpy(dst + (begin - offset), chunks[c - first]->data() + (begin - c * chunk_),
                    end - begin);
    }
    return {};
}

}  // namespace kavo::serve
