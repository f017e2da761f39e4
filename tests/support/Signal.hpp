#pragma once

// Reading captured signals in tests: how loud, and at what frequency.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zp::test {

inline double rms(const std::vector<float>& samples) {
    if (samples.empty())
        return 0;
    double sum = 0;
    for (float s : samples)
        sum += double(s) * s;
    return std::sqrt(sum / samples.size());
}

inline std::vector<float> fromInt16(const int16_t* samples, size_t count) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = samples[i] / 32768.0f;
    return out;
}

// The frequency of a steady tone, from its upward zero crossings.
inline double dominantFrequency(const std::vector<float>& samples, double sampleRate) {
    size_t first = 0, last = 0, crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    return (crossings - 1) * sampleRate / double(last - first);
}

}  // namespace zp::test
