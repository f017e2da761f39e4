// Arbitrary bytes as a request: decoding must fail cleanly or give a message
// whose encoding decodes again to the same encoding.

#include <google/protobuf/io/coded_stream.h>

#include <cstdlib>

#include "ZPHarborProtos/CaseNames.hpp"
#include "audio_request.pb.h"

namespace audio = zephandor::harbor::audio;

static bool decode(const uint8_t* data, size_t size, audio::NativeAudioRequest& request) {
    google::protobuf::io::CodedInputStream input(data, static_cast<int>(size));
    input.SetRecursionLimit(100);
    return request.ParseFromCodedStream(&input);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    audio::NativeAudioRequest request;
    if (!decode(data, size, request))
        return 0;
    (void)ZPHarborProtos::caseNames(request.start_capturing().inputs());
    std::string once = request.SerializeAsString();
    audio::NativeAudioRequest again;
    if (!decode(reinterpret_cast<const uint8_t*>(once.data()), once.size(), again))
        std::abort();
    if (again.SerializeAsString() != once)
        std::abort();
    return 0;
}
