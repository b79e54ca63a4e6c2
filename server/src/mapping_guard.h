// Guards the file mappings that views read. A file cut shorter while it is
// mapped (truncated in place, say, instead of replaced by a rename) makes a
// read past its new end raise SIGBUS, which would end the whole server. The
// guard's handler maps a zero page over the page that faulted and marks
// the mapping, so that the view that read it fails on its own.
#pragma once

#include <cstddef>

namespace kavo::serve {

class MappingGuard {
public:
    // Guards [begin, begin + size); without a free slot (more mappings than
    // the guard holds) the mapping is refused: valid() is false.
    MappingGuard(const void* begin, size_t size);
    ~MappingGuard();
    MappingGuard(const MappingGuard&) = delete;
    MappingGuard& operator=(const MappingGuard&) = delete;

    bool valid() const { return slot_ >= 0; }
    // Whether a read of the mapping faulted since it was guarded.
    bool faulted() const;

private:
    int slot_ = -1;
};

}  // namespace kavo::serve
