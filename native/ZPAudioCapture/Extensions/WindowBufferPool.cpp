#include "ZPAudioCapture/Extensions/WindowBufferPool.hpp"

namespace ZPAudioCapture {

using platform::audio::Format;
using platform::audio::PCMBuffer;

std::shared_ptr<PCMBuffer> WindowBufferPool::make(const Format& format,
                                                  std::uint32_t frameCapacity) {
    // Each kept buffer serves one place in the window (its format and size
    // repeat from window to window), so the first free one of the format is
    // the one to take.
    for (const auto& buffer : kept_) {
        if (buffer.use_count() == 1 && buffer->format() == format) {
            if (!buffer->reshape(frameCapacity))
                return nullptr;
            return buffer;
        }
    }
    auto buffer = PCMBuffer::create(format, frameCapacity);
    if (buffer && kept_.size() < kMaxKept)
        kept_.push_back(buffer);
    return buffer;
}

}  // namespace ZPAudioCapture
