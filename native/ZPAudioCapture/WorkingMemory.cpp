#include "ZPAudioCapture/WorkingMemory.hpp"

#include <malloc.h>

#include <mutex>

namespace ZPAudioCapture {

void retainWindowMemory() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Above a window's worth, so a window's allocations stay on the heap
        // and what they free stays there too.
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
    });
}

}  // namespace ZPAudioCapture
