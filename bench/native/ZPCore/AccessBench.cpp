// What one access to a thread-safe box and one send through a subject cost,
// beside two baselines measured in the same run: a bare mutex-protected value
// and a bare call of a function that is not inlined.

#include <benchmark/benchmark.h>

#include <mutex>

#include "ZPCore/ThreadSafe.hpp"
#include "ZPCore/ThreadSafePublished.hpp"
#include "platform/reactive/Subjects.hpp"

namespace {

// Not inlined, and ClobberMemory makes the compiler assume any memory may have been read or
// written, so each call must really happen: the floor that the other benchmarks are read against.
[[gnu::noinline]] int bareCall(int value) {
    benchmark::ClobberMemory();
    return value + 1;
}

void BM_BareFunctionCall(benchmark::State& state) {
    int value = 0;
    for (auto _ : state) {
        // Each call takes the last result, so the calls form a chain that cannot be merged or
        // moved out of the loop.
        value = bareCall(value);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_BareFunctionCall);

struct Guarded {
    std::mutex mutex;
    int value = 0;
};

// One thread with no contention, so this is the bare lock, read and unlock for BM_ThreadSafeGet to
// be compared with.
void BM_MutexValueGet(benchmark::State& state) {
    Guarded guarded;
    for (auto _ : state) {
        int copy;
        {
            std::lock_guard lock(guarded.mutex);
            copy = guarded.value;
        }
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_MutexValueGet);

void BM_MutexValueSet(benchmark::State& state) {
    Guarded guarded;
    int next = 0;
    for (auto _ : state) {
        std::lock_guard lock(guarded.mutex);
        guarded.value = ++next;
    }
    // Reading the value after the loop keeps the stores from being dropped as dead.
    benchmark::DoNotOptimize(guarded.value);
}
BENCHMARK(BM_MutexValueSet);

void BM_ThreadSafeGet(benchmark::State& state) {
    ZPCore::ThreadSafe<int> box(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(box.get());
}
BENCHMARK(BM_ThreadSafeGet);

void BM_ThreadSafeSet(benchmark::State& state) {
    ZPCore::ThreadSafe<int> box(0);
    int next = 0;
    for (auto _ : state)
        box.set(++next);
    benchmark::DoNotOptimize(box.get());
}
BENCHMARK(BM_ThreadSafeSet);

// The subscriber adds each value into sum, and sum is read after the loop, so the delivery cannot
// be optimised away.
void BM_SubjectSendToOneSubscriber(benchmark::State& state) {
    platform::reactive::PassthroughSubject<int> subject;
    long long sum = 0;
    auto handle = subject.sink([&sum](int value) { sum += value; });
    int next = 0;
    for (auto _ : state)
        subject.send(++next);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SubjectSendToOneSubscriber);

void BM_ThreadSafePublishedSetToOneSubscriber(benchmark::State& state) {
    ZPCore::ThreadSafePublished<int> box(0);
    long long sum = 0;
    // This is the same one-subscriber send as above, but through the box's projected value, so the
    // difference between the two is what set adds on top of a send.
    auto handle = box.projectedValue().sink([&sum](int value) { sum += value; });
    int next = 0;
    for (auto _ : state)
        box.set(++next);
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ThreadSafePublishedSetToOneSubscriber);

}  // namespace

BENCHMARK_MAIN();
