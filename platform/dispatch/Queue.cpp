// The dispatch runtime: one elastic pool of workers, one timer thread for
// asyncAfter, the global queues and the main queue, created together on first
// use and stopped together at exit by the process-exit sequence
// (ProcessExit.hpp), whose handler is registered with them.
//
// Queues own no threads. A queue with work borrows up to `width` workers (one
// for a serial queue), each draining items in order until the queue is empty.
// Queued work holds the queue, so a serial queue whose last reference goes
// still runs what was queued on it, then is freed.

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/MainQueue.hpp"
#include "platform/dispatch/ProcessExit.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/dispatch/Semaphore.hpp"
#include "platform/dispatch/WorkerPool.hpp"

namespace platform::dispatch {

namespace {

// The queue whose item the calling thread is running, if any.
thread_local const Queue* tlsCurrentQueue = nullptr;

class CurrentQueueScope {
  public:
    explicit CurrentQueueScope(const Queue* queue) : saved_(tlsCurrentQueue) {
        tlsCurrentQueue = queue;
    }
    ~CurrentQueueScope() { tlsCurrentQueue = saved_; }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

  private:
    const Queue* saved_;
};

thread_local bool tlsIsPoolWorker = false;

// Threads carry the name of what they run, so that top -H, a debugger and a
// profiler tell which part is busy. Linux keeps 15 bytes of it.
constexpr const char* kIdleWorkerName = "zp-worker";

void nameThisThread(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

class ElasticPool final : public WorkerPool {
  public:
    // A safety net against runaway growth; far above what the program needs.
    static constexpr std::size_t kMaxThreads = 512;

    ~ElasticPool() { shutdown(); }

    bool submit(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return false;
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ + starting_ && threads_.size() < kMaxThreads) {
            ++starting_;
            threads_.emplace_back([this] { workerLoop(); });
        } else {
            wake_.notify_one();
        }
        return true;
    }

    bool isWorkerThread() const override { return tlsIsPoolWorker; }

    std::size_t threadCount() const override {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

    // Runs everything submitted (including what running jobs submit), then
    // stops and joins the workers; later submissions are refused.
    // On a worker (exit() called from work of ours) it only refuses later
    // submissions: the other workers may be waiting for this one, so it does
    // not wait for them.
    // Returns false when work still ran at `deadline`: jobs not yet started
    // are then dropped, and the workers are left to the end of the process.
    bool shutdown(Clock::time_point deadline = Clock::time_point::max()) {
        std::vector<std::thread> threads;
        bool drained = true;
        {
            std::unique_lock lock(mutex_);
            if (stopped_)
                return true;
            if (!tlsIsPoolWorker) {
                drained = drained_.wait_until(lock, deadline,
                                              [&] { return jobs_.empty() && active_ == 0; });
                threads.swap(threads_);
                if (!drained) {
                    // Never destroyed: their captures may reach what the
                    // running work uses.
                    new std::deque<std::function<void()>>(std::move(jobs_));
                    jobs_.clear();
                }
            }
            stopped_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads) {
            if (drained)
                thread.join();
            else
                thread.detach();
        }
        return drained;
    }

  private:
    void workerLoop() {
        tlsIsPoolWorker = true;
        nameThisThread(kIdleWorkerName);
        std::unique_lock lock(mutex_);
        --starting_;
        for (;;) {
            ++idle_;
            wake_.wait(lock, [&] { return !jobs_.empty() || stopped_; });
            --idle_;
            if (jobs_.empty())
                return;  // stopped
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            ++active_;
            lock.unlock();
            job();
            job = nullptr;  // its captures die outside the lock: they may submit
            lock.lock();
            --active_;
            if (jobs_.empty() && active_ == 0)
                drained_.notify_all();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t starting_ = 0;
    std::size_t active_ = 0;
    bool stopped_ = false;
};

class QueueImpl;

// One thread that waits for asyncAfter deadlines and hands the work to its
// queue when due.
class DeadlineThread {
  public:
    DeadlineThread()
        : thread_([this] {
              nameThisThread("zp-deadlines");
              loop();
          }) {}
    ~DeadlineThread() { stop(); }

    void add(Clock::time_point deadline, std::shared_ptr<QueueImpl> queue,
             std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            if (stopped_)
                return;  // process exit: nothing fires any more
            bool earliest = pending_.empty() || deadline < pending_.begin()->first.first;
            pending_.emplace(std::make_pair(deadline, sequence_++),
                             Entry{std::move(queue), std::move(work)});
            if (!earliest)
                return;
        }
        changed_.notify_one();
    }

    void stop() {
        std::multimap<std::pair<Clock::time_point, unsigned long long>, Entry> dropped;
        {
            std::lock_guard lock(mutex_);
            if (stopped_)
                return;
            stopped_ = true;
            dropped.swap(pending_);
        }
        changed_.notify_one();
        thread_.join();
        // `dropped` dies here, with no lock held: its closures may queue work.
    }

  private:
    struct Entry {
        std::shared_ptr<QueueImpl> queue;
        std::function<void()> work;
    };

    void loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    unsigned long long sequence_ = 0;
    std::multimap<std::pair<Clock::time_point, unsigned long long>, Entry> pending_;
    std::thread thread_;
};

class Runtime;
Runtime& runtime();

const char* qosName(QoS qos) {
    switch (qos) {
        case QoS::userInteractive:
            return "userInteractive";
        case QoS::userInitiated:
            return "userInitiated";
        case QoS::default_:
            return "default";
        case QoS::utility:
            return "utility";
        case QoS::background:
            return "background";
        case QoS::unspecified:
            return "unspecified";
    }
    return "unspecified";
}

class QueueImpl : public Queue, public std::enable_shared_from_this<QueueImpl> {
  public:
    QueueImpl(std::string label, QoS qos, std::size_t width)
        : label_(std::move(label)), qos_(qos), width_(width) {}

    Clock::time_point now() const override { return Clock::now(); }

    void async(std::function<void()> work) override { enqueue(std::move(work)); }

    void asyncAfter(Clock::time_point deadline, std::function<void()> work) override;

    const std::string& label() const override { return label_; }
    bool isSerial() const override { return width_ == 1; }
    QoS qos() const { return qos_; }

    void sync(std::function<void()> work) override {
        // Waiting for ourselves would never end; run in place instead.
        if (isSerial() && isCurrent()) {
            work();
            return;
        }
        Semaphore done;
        bool accepted = enqueue([&] {
            work();
            done.signal();
        });
        if (!accepted) {
            work();  // the runtime has shut down
            return;
        }
        done.wait();
    }

    bool isCurrent() const override { return tlsCurrentQueue == this; }

    // False when the runtime has shut down and the work was dropped.
    virtual bool enqueue(std::function<void()> work) {
        bool startDrainer = false;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(work));
            if (drainers_ < width_) {
                ++drainers_;
                startDrainer = true;
            }
        }
        if (!startDrainer)
            return true;
        auto self = shared_from_this();
        if (WorkerPool::shared().submit([self] { self->drain(); }))
            return true;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            --drainers_;
            if (drainers_ == 0)
                dropped.swap(items_);
        }
        return false;
    }

  protected:
    void runItem(std::function<void()>& item) {
        CurrentQueueScope scope(this);
        item();
        item = nullptr;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> items_;

  private:
    // On a pool worker, which carries the queue's label while it drains.
    void drain() {
        nameThisThread(label_);
        for (;;) {
            std::function<void()> item;
            {
                std::lock_guard lock(mutex_);
                if (items_.empty()) {
                    --drainers_;
                    nameThisThread(kIdleWorkerName);
                    return;
                }
                item = std::move(items_.front());
                items_.pop_front();
            }
            runItem(item);
        }
    }

    const std::string label_;
    const QoS qos_;
    const std::size_t width_;
    std::size_t drainers_ = 0;
};

// The main queue: serial, served by whichever mode is current (MainQueue.hpp).
class MainQueueImpl final : public QueueImpl {
  public:
    enum class Mode { ownThread, hook, manual };

    MainQueueImpl() : QueueImpl("platform.dispatch.main", QoS::userInteractive, 1) {}

    bool isCurrent() const override {
        if (QueueImpl::isCurrent())
            return true;
        std::lock_guard lock(modeMutex_);
        return mode_ == Mode::hook && std::this_thread::get_id() == hookThread_;
    }

    bool enqueue(std::function<void()> work) override {
        std::uint64_t generation;
        bool dispatchNow = false;
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(work));
            generation = generation_;
            if (!scheduled_) {
                scheduled_ = true;
                dispatchNow = true;
            }
        }
        pumpable_.notify_all();
        if (dispatchNow)
            dispatchDrainer(generation);
        return true;
    }

    void setMode(Mode mode, std::function<void(std::function<void()>)> post) {
        {
            std::lock_guard lock(modeMutex_);
            mode_ = mode;
            post_ = std::move(post);
            hookThread_ = std::this_thread::get_id();
        }
        std::uint64_t generation;
        bool dispatchNow;
        {
            std::lock_guard lock(mutex_);
            generation = ++generation_;
            // Drainers of the previous mode stop at their next item; ours takes over.
            scheduled_ = !items_.empty();
            dispatchNow = scheduled_;
        }
        if (dispatchNow)
            dispatchDrainer(generation);
    }

    std::size_t pump() {
        {
            std::lock_guard lock(modeMutex_);
            if (mode_ != Mode::manual)
                return 0;
        }
        std::lock_guard exec(execMutex_);
        std::size_t count = 0;
        for (;;) {
            std::function<void()> item;
            {
                std::lock_guard lock(mutex_);
                if (items_.empty()) {
                    scheduled_ = false;
                    return count;
                }
                item = std::move(items_.front());
                items_.pop_front();
            }
            runItem(item);
            ++count;
        }
    }

    bool pumpUntil(const std::function<bool()>& predicate, Clock::duration timeout) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            pump();
            if (predicate())
                return true;
            std::unique_lock lock(mutex_);
            if (Clock::now() >= deadline)
                return false;
            // Poll as well: the predicate may turn true without main-queue work.
            auto wakeAt = std::min(deadline, Clock::now() + std::chrono::milliseconds(5));
            pumpable_.wait_until(lock, wakeAt, [&] { return !items_.empty(); });
        }
    }

  private:
    void dispatchDrainer(std::uint64_t generation) {
        Mode mode;
        std::function<void(std::function<void()>)> post;
        {
            std::lock_guard lock(modeMutex_);
            mode = mode_;
            post = post_;
        }
        auto self = std::static_pointer_cast<MainQueueImpl>(shared_from_this());
        auto drainer = [self, generation] { self->drain(generation); };
        switch (mode) {
            case Mode::ownThread:
                // Once the pool has shut down (exit), run here rather than leave
                // a sync caller waiting for good.
                WorkerPool::shared().run(std::move(drainer));
                break;
            case Mode::hook:
                post(std::move(drainer));
                break;
            case Mode::manual:
                break;  // the pump picks it up
        }
    }

    void drain(std::uint64_t generation) {
        // Popping and running under one lock keeps order and exclusion when a
        // drainer of an old mode overlaps one of the new.
        std::lock_guard exec(execMutex_);
        for (;;) {
            std::function<void()> item;
            {
                std::lock_guard lock(mutex_);
                if (generation != generation_)
                    return;
                if (items_.empty()) {
                    scheduled_ = false;
                    return;
                }
                item = std::move(items_.front());
                items_.pop_front();
            }
            runItem(item);
        }
    }

    mutable std::mutex modeMutex_;
    Mode mode_ = Mode::ownThread;
    std::function<void(std::function<void()>)> post_;
    std::thread::id hookThread_;

    // Recursive: a test may pump from inside main-queue work.
    std::recursive_mutex execMutex_;
    std::condition_variable pumpable_;
    std::uint64_t generation_ = 0;
    bool scheduled_ = false;
};

// How long the exit sequence waits for work that is still running. Work of
// ours that runs at exit ends in milliseconds once its waits are cancelled;
// what runs longer is stuck, or in a library that the exit is tearing down
// under it. Its results can reach no one: the process is ending, and the
// system takes back what it held. A user's quit waits no longer than this for
// work that will not end.
constexpr auto kExitWaitForWork = std::chrono::seconds(1);

// Concurrent width of each global queue: enough to keep every core busy and
// to tolerate a few items that block.
std::size_t globalWidth() {
    return std::max<std::size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

// Created on first use and never destroyed, so that code running late in
// static destruction still finds a valid (if stopped) runtime: after the exit
// sequence every submission is refused cleanly instead of touching a dead
// object.
class Runtime {
  public:
    Runtime() : mainQueue_(std::make_shared<MainQueueImpl>()) {
        for (QoS qos : {QoS::userInteractive, QoS::userInitiated, QoS::default_, QoS::utility,
                        QoS::background, QoS::unspecified}) {
            globals_[static_cast<std::size_t>(qos)] = std::make_shared<QueueImpl>(
                std::string("platform.dispatch.global.") + qosName(qos), qos, globalWidth());
        }
    }

    // The process-exit sequence of ProcessExit.hpp; only its first call runs it.
    void exitProcess(int status) {
        if (exited_.exchange(true))
            return;
        const auto deadline = Clock::now() + kExitWaitForWork;
        detail::beginProcessExit();
        deadlines_.stop();
        detail::runExitPhase(ExitPhase::cancelWaits);
        const bool stopped = pool_.shutdown(deadline);
        detail::runExitPhase(ExitPhase::afterWorkers);
        if (!stopped) {
            // The exit handlers and destructors still to come would run under
            // the work that is still running; end before them.
            std::fflush(nullptr);
            std::_Exit(status);
        }
    }

    ElasticPool pool_;
    DeadlineThread deadlines_;
    std::shared_ptr<MainQueueImpl> mainQueue_;
    std::shared_ptr<QueueImpl> globals_[6];
    std::atomic<bool> exited_{false};
};

// The process's exit handler. Exit handlers and the destructors of statics run
// in the reverse order of their registration, so registered right after the
// runtime is made, it runs before those registered earlier and after those
// registered later (see registerExitSequenceAgain). on_exit, not atexit: an
// exit that gives up on running work ends the process with its status.
void runExitSequence(int status, void*) {
    runtime().exitProcess(status);
}

// An exit handler of on_exit stays registered when the object that holds it is
// unloaded, and the runtime's threads run its code until the process ends: a
// shared library holding the runtime must never be unloaded.
void keepThisObjectLoaded() {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&runExitSequence), &self) && self.dli_fname)
        (void)::dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

Runtime& runtime() {
    static Runtime* instance = [] {
        auto* made = new Runtime;  // deliberately never freed, see above
        keepThisObjectLoaded();
        ::on_exit(runExitSequence, nullptr);
        return made;
    }();
    return *instance;
}

void DeadlineThread::loop() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        if (pending_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto first = pending_.begin();
        if (Clock::now() < first->first.first) {
            changed_.wait_until(lock, first->first.first);
            continue;
        }
        Entry entry = std::move(first->second);
        pending_.erase(first);
        lock.unlock();
        entry.queue->async(std::move(entry.work));
        entry = Entry{};
        lock.lock();
    }
}

void QueueImpl::asyncAfter(Clock::time_point deadline, std::function<void()> work) {
    if (deadline <= Clock::now()) {
        async(std::move(work));
        return;
    }
    runtime().deadlines_.add(deadline, shared_from_this(), std::move(work));
}

}  // namespace

WorkerPool& WorkerPool::shared() {
    return runtime().pool_;
}

void WorkerPool::run(std::function<void()> job) {
    // submit() consumes the job only when it accepts it.
    auto shared = std::make_shared<std::function<void()>>(std::move(job));
    if (!submit([shared] { (*shared)(); }))
        (*shared)();
}

void registerExitSequenceAgain() {
    runtime();
    ::on_exit(runExitSequence, nullptr);
}

std::shared_ptr<Queue> Queue::makeSerial(std::string label, QoS qos) {
    runtime();  // the runtime must outlive every queue
    return std::make_shared<QueueImpl>(std::move(label), qos, 1);
}

std::shared_ptr<Queue> Queue::global(QoS qos) {
    return runtime().globals_[static_cast<std::size_t>(qos)];
}

std::shared_ptr<Queue> Queue::main() {
    return runtime().mainQueue_;
}

void installMainLoopHook(std::function<void(std::function<void()>)> post) {
    auto& queue = *runtime().mainQueue_;
    if (post) {
        queue.setMode(MainQueueImpl::Mode::hook, std::move(post));
    } else {
        queue.setMode(MainQueueImpl::Mode::ownThread, nullptr);
    }
}

void useManualPumpForTesting() {
    runtime().mainQueue_->setMode(MainQueueImpl::Mode::manual, nullptr);
}

std::size_t pumpForTesting() {
    return runtime().mainQueue_->pump();
}

bool pumpUntil(const std::function<bool()>& predicate, Clock::duration timeout) {
    return runtime().mainQueue_->pumpUntil(predicate, timeout);
}

}  // namespace platform::dispatch
