// The dispatch runtime: one elastic pool of workers (which also keeps the
// timers of asyncAfter), the global queues and the main queue, created
// together on first use and stopped together at exit by the process-exit
// sequence (ProcessExit.hpp), whose handler is registered with them.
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
#include <string>
#include <string_view>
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
// profiler tell which part is busy. Linux keeps 15 bytes of it. Renaming is a
// system call, so a worker keeps its name until it runs something else.
constexpr const char* kIdleWorkerName = "zp-worker";
constexpr std::size_t kThreadNameLength = 15;

thread_local std::string tlsThreadName;

void nameThisThread(std::string_view name) {
    name = name.substr(0, kThreadNameLength);
    if (name == tlsThreadName)
        return;
    tlsThreadName.assign(name);
    pthread_setname_np(pthread_self(), tlsThreadName.c_str());
}

class QueueImpl;

// The pool also keeps the deadlines of asyncAfter: a worker that goes idle
// while timers are pending sleeps until the earliest one (the keeper), fires
// what is due and then takes the work it handed to the queues itself, so a
// timer costs one wake-up and no thread of its own.
//
// A worker is woken only when no worker that is awake (running the loop, not a
// job) will take the job: each one looks at the jobs before it sleeps.
class ElasticPool final : public WorkerPool {
  public:
    // A safety net against runaway growth; far above what the program needs.
    static constexpr std::size_t kMaxThreads = 512;

    ~ElasticPool() { shutdown(); }

    bool submit(std::function<void()> job) override { return submit(std::move(job), nullptr); }

    // `label` names the worker while `job` runs (the idle name when null); it
    // must outlive the job.
    bool submit(std::function<void()>&& job, const std::string* label) {
        Sleeper* woken = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (stopped_)
                return false;
            jobs_.push_back(Job{std::move(job), label});
            if (jobs_.size() > awake_ + starting_)
                woken = wakeOrStartWorker();
        }
        notify(woken);
        return true;
    }

    // Hands `work` to `queue` at `deadline`. False once the timers have stopped
    // (process exit): `work` is then left to the caller.
    bool addTimer(Clock::time_point deadline, const std::shared_ptr<QueueImpl>& queue,
                  std::function<void()>& work) {
        Sleeper* woken = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (timersStopped_)
                return false;
            const bool earliest = timers_.empty() || deadline < timers_.begin()->first.first;
            timers_.emplace(std::make_pair(deadline, timerSequence_++),
                            Timer{queue, std::move(work)});
            if (!earliest)
                return true;
            if (keeper_) {
                if (deadline < keeperDeadline_)
                    woken = wake(std::exchange(keeper_, nullptr));  // to sleep until this one
            } else {
                woken = ensureTimerKeeper();
            }
        }
        notify(woken);
        return true;
    }

    // Timers fire no more; those pending are dropped. Returns once no timer is
    // being handed to its queue.
    void stopTimers() {
        std::multimap<TimerKey, Timer> dropped;
        {
            std::unique_lock lock(mutex_);
            timersStopped_ = true;
            dropped.swap(timers_);
            timersQuiet_.wait(lock, [&] { return !firing_; });
        }
        // `dropped` dies here, with no lock held: its closures may queue work.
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
        std::vector<Sleeper*> woken;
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
                    new std::deque<Job>(std::move(jobs_));
                    jobs_.clear();
                }
            }
            stopped_ = true;
            if (keeper_)
                woken.push_back(wake(std::exchange(keeper_, nullptr)));
            while (!sleepers_.empty()) {
                woken.push_back(wake(sleepers_.back()));
                sleepers_.pop_back();
            }
        }
        for (Sleeper* sleeper : woken)
            notify(sleeper);
        for (auto& thread : threads) {
            if (drained)
                thread.join();
            else
                thread.detach();
        }
        return drained;
    }

  private:
    struct Job {
        std::function<void()> run;
        const std::string* label;
    };

    struct Timer {
        std::shared_ptr<QueueImpl> queue;
        std::function<void()> work;
    };
    using TimerKey = std::pair<Clock::time_point, unsigned long long>;

    // One per worker, so that exactly the one chosen wakes. Never freed, so
    // that it is notified after the lock is released: a worker woken under the
    // lock would only wait for it again.
    struct Sleeper {
        std::condition_variable wakeUp;
        bool woken = false;
    };

    // Pending timers need a worker that will sleep until them: one that is
    // awake and finds no job, or else one woken (or started) for them.
    // Returns the worker to notify, if any.
    // REQUIRES: mutex_ held.
    Sleeper* ensureTimerKeeper() {
        if (!keeper_ && !timers_.empty() && awake_ + starting_ <= jobs_.size())
            return wakeOrStartWorker();
        return nullptr;
    }

    // Counts `sleeper` as awake; notify it once the lock is released.
    // REQUIRES: mutex_ held.
    Sleeper* wake(Sleeper* sleeper) {
        sleeper->woken = true;
        ++awake_;
        return sleeper;
    }

    static void notify(Sleeper* sleeper) {
        if (sleeper)
            sleeper->wakeUp.notify_one();
    }

    // The most recently idle worker first: the others stay asleep longer.
    // Returns the worker to notify, if any.
    // REQUIRES: mutex_ held.
    Sleeper* wakeOrStartWorker() {
        if (!sleepers_.empty()) {
            Sleeper* sleeper = sleepers_.back();
            sleepers_.pop_back();
            return wake(sleeper);
        }
        if (keeper_)
            return wake(std::exchange(keeper_, nullptr));
        if (threads_.size() < kMaxThreads) {
            ++starting_;
            Sleeper& sleeper = allSleepers_.emplace_back();
            threads_.emplace_back([this, &sleeper] { workerLoop(sleeper); });
        }
        return nullptr;
    }

    void workerLoop(Sleeper& self) {
        tlsIsPoolWorker = true;
        nameThisThread(kIdleWorkerName);
        std::unique_lock lock(mutex_);
        --starting_;
        ++awake_;
        for (;;) {
            if (!firing_ && !timers_.empty() && timers_.begin()->first.first <= Clock::now()) {
                fireDueTimers(lock);
                continue;
            }
            if (!jobs_.empty()) {
                Job job = std::move(jobs_.front());
                jobs_.pop_front();
                --awake_;
                ++active_;
                Sleeper* keeper = ensureTimerKeeper();
                lock.unlock();
                notify(keeper);
                nameThisThread(job.label ? std::string_view(*job.label) : kIdleWorkerName);
                job.run();
                job.run = nullptr;  // its captures die outside the lock: they may submit
                lock.lock();
                --active_;
                ++awake_;
                if (jobs_.empty() && active_ == 0)
                    drained_.notify_all();
                continue;
            }
            if (stopped_) {
                --awake_;
                return;
            }
            sleep(self, lock);
        }
    }

    // Sleeps until woken, or as the keeper until the earliest timer is due.
    // Counts as awake again when it returns.
    // REQUIRES: mutex_ held, nothing to do.
    void sleep(Sleeper& self, std::unique_lock<std::mutex>& lock) {
        self.woken = false;
        --awake_;
        // While timers are being fired the firing worker looks again before it
        // sleeps.
        if (!keeper_ && !timers_.empty() && !firing_) {
            keeper_ = &self;
            keeperDeadline_ = timers_.begin()->first.first;
            if (!self.wakeUp.wait_until(lock, keeperDeadline_, [&] { return self.woken; })) {
                keeper_ = nullptr;
                ++awake_;
            }
            return;
        }
        sleepers_.push_back(&self);
        self.wakeUp.wait(lock, [&] { return self.woken; });
    }

    // Hands every due timer to its queue, in deadline order; one worker at a
    // time, so that timers of one queue keep their order.
    // REQUIRES: mutex_ held, !firing_.
    void fireDueTimers(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable drained_;
    std::condition_variable timersQuiet_;
    std::deque<Job> jobs_;
    std::vector<std::thread> threads_;
    std::deque<Sleeper> allSleepers_;  // stable addresses
    std::vector<Sleeper*> sleepers_;
    Sleeper* keeper_ = nullptr;
    Clock::time_point keeperDeadline_;
    std::multimap<TimerKey, Timer> timers_;
    unsigned long long timerSequence_ = 0;
    bool firing_ = false;
    bool timersStopped_ = false;
    std::size_t awake_ = 0;  // workers in the loop, neither running a job nor asleep
    std::size_t starting_ = 0;
    std::size_t active_ = 0;
    bool stopped_ = false;
};

class Runtime;
Runtime& runtime();
ElasticPool& pool();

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
            // A drainer that is not running an item takes the next one.
            if (drainers_ < width_ && items_.size() > waitingDrainers_) {
                ++drainers_;
                ++waitingDrainers_;
                startDrainer = true;
            }
        }
        if (!startDrainer)
            return true;
        auto self = shared_from_this();
        if (pool().submit([self] { self->drain(); }, &label_))
            return true;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(mutex_);
            --drainers_;
            --waitingDrainers_;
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
        std::unique_lock lock(mutex_);
        for (;;) {
            if (items_.empty()) {
                --drainers_;
                --waitingDrainers_;
                return;
            }
            std::function<void()> item = std::move(items_.front());
            items_.pop_front();
            --waitingDrainers_;
            lock.unlock();
            runItem(item);
            lock.lock();
            ++waitingDrainers_;
        }
    }

    const std::string label_;
    const QoS qos_;
    const std::size_t width_;
    std::size_t drainers_ = 0;
    std::size_t waitingDrainers_ = 0;  // drainers not running an item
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
        pool_.stopTimers();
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

ElasticPool& pool() {
    return runtime().pool_;
}

void ElasticPool::fireDueTimers(std::unique_lock<std::mutex>& lock) {
    std::vector<Timer> due;
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
    }
    firing_ = true;
    lock.unlock();
    for (Timer& timer : due) {
        timer.queue->async(std::move(timer.work));
        timer = Timer{};  // its captures die outside the lock: they may queue work
    }
    lock.lock();
    firing_ = false;
    timersQuiet_.notify_all();
}

void QueueImpl::asyncAfter(Clock::time_point deadline, std::function<void()> work) {
    if (deadline <= Clock::now()) {
        async(std::move(work));
        return;
    }
    if (!runtime().pool_.addTimer(deadline, shared_from_this(), work))
        return;  // process exit: nothing fires any more; `work` dies here, unlocked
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
