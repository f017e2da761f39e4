/*
 * Runs operations with dependencies across any number of queues, all guarded by one graph lock.
 * Each state change (add, cancel, a finished main, a new limit) records in an Actions value what
 * it decided under the lock: operations now marked executing, queues whose waiting operations may
 * have become ready, completion blocks and dropped self-references. perform then runs these with
 * the lock released, handing each operation to the shared worker pool and notifying graphChanged
 * for the waiting calls. When an operation finishes, run finishes it under the lock, fills the
 * freed slot and checks the queues of the dependents it let go.
 */
#include "platform/dispatch/OperationQueue.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/dispatch/ProcessExit.hpp"
#include "platform/dispatch/WorkerPool.hpp"

namespace platform::dispatch {

namespace {

// One lock for the whole graph of operations and queues: dependencies cross
// queues, and a single lock makes every state change one step without any
// ordering between locks to get wrong. Nothing runs user code under it.
// Both are never destroyed: workers may still finish operations while static
// destruction runs, until the runtime has joined them.
std::mutex& graphMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::condition_variable& graphChanged() {
    static auto* changed = new std::condition_variable;
    return *changed;
}

// run saves and restores the previous values rather than clearing them.
thread_local OperationQueue* tlsCurrentQueue = nullptr;
thread_local Operation* tlsCurrentOperation = nullptr;

platform::Error queueError(OperationQueue::ErrorCode code, std::string description) {
    return {kOperationQueueErrorDomain,
            static_cast<std::int64_t>(code),
            std::move(description),
            {},
            {}};
}

}  // namespace

// What a state change decided to do once the graph lock is released.
struct OperationQueue::Actions {
    // Operations already marked executing, waiting to be handed to the worker pool.
    std::vector<std::pair<std::shared_ptr<OperationQueue>, OperationPtr>> toRun;
    // Queues where some operation's count of unfinished dependencies reached zero.
    std::vector<std::shared_ptr<OperationQueue>> toCheck;
    // Completion blocks moved out of finished operations, run after the lock is released.
    std::vector<std::function<void()>> completions;
    // Self-references a queue gave up; they are dropped when Actions dies after perform, outside
    // the lock.
    std::vector<std::shared_ptr<OperationQueue>> released;

    // Starts what became ready, still under the lock.
    void checkQueuesLocked() {
        // A loop, not a single pass: starting one queue in exiting mode finishes operations, which
        // can push more queues here.
        while (!toCheck.empty()) {
            auto queue = std::move(toCheck.back());
            toCheck.pop_back();
            queue->startReadyLocked(*this);
        }
    }
};

// --- Operation ---

// Dependents of `operation` stop waiting for it: it finished, or was cancelled
// before it started.
void OperationQueue::releaseDependentsLocked(Operation& operation, Actions& actions) {
    for (auto& weak : operation.dependents_) {
        auto dependent = weak.lock();
        if (!dependent)
            continue;
        // Example: an operation with two unfinished dependencies goes 2 to 1 to 0, and only on the
        // last one is its queue checked.
        if (--dependent->unfinishedDependencies_ == 0) {
            if (auto queue = dependent->queue_.lock())
                actions.toCheck.push_back(std::move(queue));
        }
    }
    // Cleared so a second release of the same operation (cancel and then finishLocked both call
    // this) never decrements a dependent twice.
    operation.dependents_.clear();
}

void Operation::addDependency(const std::shared_ptr<Operation>& dependency) {
    if (!dependency || dependency.get() == this)
        return;
    std::lock_guard lock(graphMutex());
    if (state_ != State::pending)
        return;
    dependencies_.push_back(dependency);
    // A finished dependency, or one cancelled while pending, has already released its dependents
    // and will not again; counting it would leave this operation waiting forever.
    bool counts = dependency->state_ != State::finished &&
                  !(dependency->cancelled_ && dependency->state_ == State::pending);
    if (!counts)
        return;
    ++unfinishedDependencies_;
    dependency->dependents_.push_back(weak_from_this());
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
    std::lock_guard lock(graphMutex());
    return dependencies_;
}

void Operation::cancel() {
    OperationQueue::Actions actions;
    {
        std::lock_guard lock(graphMutex());
        if (cancelled_)
            return;
        cancelled_ = true;
        if (state_ != State::pending)
            return;  // executing: runs to its end
        OperationQueue::releaseDependentsLocked(*this, actions);
        // A cancelled operation not yet in a queue only keeps its flag; addOperation finishes it
        // as soon as it is added.
        if (enqueued_)
            OperationQueue::finishLocked(shared_from_this(), actions);
        actions.checkQueuesLocked();
    }
    OperationQueue::perform(actions);
}

bool Operation::isCancelled() const {
    std::lock_guard lock(graphMutex());
    return cancelled_;
}

bool Operation::isExecuting() const {
    std::lock_guard lock(graphMutex());
    return state_ == State::executing;
}

bool Operation::isFinished() const {
    std::lock_guard lock(graphMutex());
    return state_ == State::finished;
}

void Operation::setCompletionBlock(std::function<void()> block) {
    // Declared before the lock, so the old block, and whatever it holds, is destroyed after the
    // graph lock is released.
    std::function<void()> replaced;
    std::lock_guard lock(graphMutex());
    replaced = std::exchange(completionBlock_, std::move(block));
}

void Operation::waitUntilFinished() const {
    std::unique_lock lock(graphMutex());
    graphChanged().wait(lock, [&] { return state_ == State::finished; });
}

// --- OperationQueue ---

std::shared_ptr<OperationQueue> OperationQueue::make() {
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<OperationQueue>(new OperationQueue());
}

platform::Result<void> OperationQueue::addOperation(const OperationPtr& operation) {
    if (!operation) {
        return platform::failure(queueError(ErrorCode::alreadyEnqueued, "No operation to add."));
    }
    Actions actions;
    {
        std::lock_guard lock(graphMutex());
        // enqueued_ is never reset, so an operation that already finished is refused too.
        if (operation->enqueued_) {
            return platform::failure(queueError(
                ErrorCode::alreadyEnqueued, "The operation has already been added to a queue."));
        }
        operation->enqueued_ = true;
        operation->queue_ = weak_from_this();
        operations_.push_back(operation);
        // Dropped in finishLocked when operations_ empties; the queue then lives only as long as
        // its owners keep it.
        if (!keepAlive_)
            keepAlive_ = shared_from_this();
        if (operation->cancelled_) {
            finishLocked(operation, actions);
        } else {
            startReadyLocked(actions);
        }
        // Finishing a cancelled operation may release dependents in other queues.
        actions.checkQueuesLocked();
    }
    perform(actions);
    return {};
}

OperationPtr OperationQueue::addOperation(std::function<void()> block) {
    auto operation = std::make_shared<BlockOperation>(std::move(block));
    (void)addOperation(operation);  // a new operation is always accepted
    return operation;
}

platform::Result<void> OperationQueue::setMaxConcurrentOperationCount(int count) {
    if (count < -1) {
        return platform::failure(queueError(ErrorCode::invalidConcurrencyLimit,
                                            "The maximum concurrent operation count must be -1 "
                                            "or at least 0, not " +
                                                std::to_string(count) + "."));
    }
    Actions actions;
    {
        std::lock_guard lock(graphMutex());
        maxConcurrent_ = count;
        // Raising the limit starts waiting operations at once; lowering it stops nothing, and
        // startReadyLocked starts none until executing_ drops below the new width.
        startReadyLocked(actions);
    }
    perform(actions);
    return {};
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(graphMutex());
    return maxConcurrent_;
}

void OperationQueue::setQualityOfService(QoS qos) {
    std::lock_guard lock(graphMutex());
    qos_ = qos;
}

QoS OperationQueue::qualityOfService() const {
    std::lock_guard lock(graphMutex());
    return qos_;
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(graphMutex());
    return operations_.size();
}

std::vector<OperationPtr> OperationQueue::operations() const {
    std::lock_guard lock(graphMutex());
    return {operations_.begin(), operations_.end()};
}

void OperationQueue::cancelAllOperations() {
    Actions actions;
    {
        std::lock_guard lock(graphMutex());
        // Copied because finishLocked removes each operation from operations_, which would break
        // iteration over the list itself.
        std::vector<OperationPtr> all(operations_.begin(), operations_.end());
        for (auto& operation : all) {
            if (operation->cancelled_)
                continue;
            operation->cancelled_ = true;
            if (operation->state_ != Operation::State::pending)
                continue;
            releaseDependentsLocked(*operation, actions);
            finishLocked(operation, actions);
        }
        actions.checkQueuesLocked();
    }
    perform(actions);
}

void OperationQueue::waitUntilAllOperationsAreFinished() const {
    std::unique_lock lock(graphMutex());
    // operations_ empties only once every operation, executing ones included, has finished.
    graphChanged().wait(lock, [&] { return operations_.empty(); });
}

OperationQueue* OperationQueue::current() {
    return tlsCurrentQueue;
}

Operation* OperationQueue::currentOperation() {
    return tlsCurrentOperation;
}

std::size_t OperationQueue::widthLocked() const {
    // Example: -1 gives 64, 3 gives 3, 0 gives 0 and starts nothing.
    return maxConcurrent_ < 0 ? static_cast<std::size_t>(kDefaultWidth)
                              : static_cast<std::size_t>(maxConcurrent_);
}

void OperationQueue::startReadyLocked(Actions& actions) {
    if (isProcessExiting()) {
        // Nothing new starts while the process exits: what waits to start
        // finishes as cancelled, so that whoever waits for it is let go.
        std::vector<OperationPtr> waiting;
        // Collected first because finishLocked removes from operations_ while this loop walks it.
        for (auto& operation : operations_) {
            if (operation->state_ == Operation::State::pending && !operation->cancelled_)
                waiting.push_back(operation);
        }
        for (auto& operation : waiting) {
            operation->cancelled_ = true;
            finishLocked(operation, actions);
        }
        return;
    }
    std::size_t width = widthLocked();
    // Walks in order of addition but skips blocked operations: at width 1, if A waits on a
    // dependency and B is ready, B starts first.
    for (auto& operation : operations_) {
        if (executing_ >= width)
            return;
        if (operation->state_ != Operation::State::pending || operation->cancelled_ ||
            operation->unfinishedDependencies_ != 0) {
            continue;
        }
        // Marked under the lock before the pool gets it, so a later pass never schedules it twice.
        operation->state_ = Operation::State::executing;
        ++executing_;
        actions.toRun.emplace_back(shared_from_this(), operation);
    }
}

void OperationQueue::finishLocked(const OperationPtr& operation, Actions& actions) {
    operation->state_ = Operation::State::finished;
    releaseDependentsLocked(*operation, actions);
    if (operation->completionBlock_) {
        // Moved out and cleared so the block runs once, from perform, with no lock held.
        actions.completions.push_back(std::move(operation->completionBlock_));
        operation->completionBlock_ = nullptr;
    }
    auto queue = operation->queue_.lock();
    if (!queue)
        return;
    queue->operations_.remove(operation);
    // Without this the queue's self-reference would keep it alive forever.
    if (queue->operations_.empty() && queue->keepAlive_) {
        actions.released.push_back(std::move(queue->keepAlive_));
        queue->keepAlive_ = nullptr;
    }
}

void OperationQueue::perform(Actions& actions) {
    graphChanged().notify_all();
    for (auto& [queue, operation] : actions.toRun) {
        // The closure holds the queue and the operation, so both live until run has finished.
        WorkerPool::shared().run([queue = queue, operation = operation] { queue->run(operation); });
    }
    for (auto& completion : actions.completions)
        completion();
    // `actions.released` drops the queues' hold on themselves as it dies.
}

void OperationQueue::run(const OperationPtr& operation) {
    OperationQueue* savedQueue = std::exchange(tlsCurrentQueue, this);
    Operation* savedOperation = std::exchange(tlsCurrentOperation, operation.get());
    // Runs with no lock held, so main may add, cancel or wait on other operations.
    operation->main();
    tlsCurrentQueue = savedQueue;
    tlsCurrentOperation = savedOperation;
    Actions actions;
    {
        std::lock_guard lock(graphMutex());
        --executing_;
        finishLocked(operation, actions);
        // Fills the slot this operation freed; checkQueuesLocked then starts dependents that are
        // now ready in any queue.
        startReadyLocked(actions);
        actions.checkQueuesLocked();
    }
    perform(actions);
}

}  // namespace platform::dispatch
