#pragma once

// The PCM buffers one capture pipeline makes for its windows, kept from one
// window to the next. Every 200 ms window joins its groups into buffers of a
// few tens of kilobytes and converts the chosen one; made afresh each time,
// that memory goes back to the system after each window and is faulted in
// again by the next, which costs several times the conversion itself. The
// pool hands the same buffers out again instead.
//
// A buffer is handed out again only once nobody but the pool holds it: a
// caller that keeps one past its window keeps it unchanged, and the pool makes
// another.
//
// Thread contract: one pool belongs to one pipeline and is used only on the
// thread or serial queue that runs its windows (the collect queue); the
// buffers it hands out stay there too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/Format.hpp"
#include "platform/audio/PCMBuffer.hpp"

namespace ZPAudioCapture {

class WindowBufferPool {
  public:
    // A buffer as PCMBuffer::create(format, frameCapacity) gives it, and none
    // where create gives none.
    std::shared_ptr<platform::audio::PCMBuffer> make(const platform::audio::Format& format,
                                                     std::uint32_t frameCapacity);

    // Enough for every buffer one window holds at once (one per input and
    // speaker, a conversion's output, the runs of a device change); past it,
    // buffers are made without being kept.
    static constexpr std::size_t kMaxKept = 8;

  private:
    std::vector<std::shared_ptr<platform::audio::PCMBuffer>> kept_;
};

}  // namespace ZPAudioCapture
