#pragma once

namespace ZPAudioCapture {

// Every 200 ms window allocates and frees a few hundred kilobytes (the
// combined buffers, the resampler and its staging). Left as it comes, the C
// library hands that memory back to the kernel after each window and the next
// window faults it in again, which costs several times the conversion itself
// on some machines. This keeps freed memory in the process for reuse.
// Process-wide and idempotent; the capture engine calls it once.
void retainWindowMemory();

}  // namespace ZPAudioCapture
