#pragma once

// Operation queues: operations with dependencies, run on the worker pool up to
// a maximum number at a time.
//
// An operation goes pending -> executing (while `main` runs) -> finished. It
// starts once it is in a queue, every dependency has finished (a cancelled one
// counts as finished) and the queue has a free slot; among ready operations the
// one added first starts first, so a queue of width 1 without dependencies
// runs its operations one at a time in the order added. An operation cancelled
// before it started finishes at once without `main` being called; cancelling
// an executing operation only sets its flag.
//
// A queue whose last reference goes keeps running what it holds: it lives
// until its last operation has finished.
//
// Once the process is exiting (ProcessExit.hpp) no operation starts any more:
// one that would have started finishes as cancelled instead, without `main`.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "platform/dispatch/Queue.hpp"
#include "platform/error/Error.hpp"

namespace platform::dispatch {

inline constexpr const char* kOperationQueueErrorDomain = "platform.dispatch.OperationQueue";

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
  public:
    virtual ~Operation() = default;

    // `dependency` must finish (or be cancelled) before this operation starts.
    // Ignored for a null dependency, for the operation itself and once this
    // operation has started. A cycle of dependencies never starts.
    void addDependency(const std::shared_ptr<Operation>& dependency);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    void cancel();
    bool isCancelled() const;
    bool isExecuting() const;
    bool isFinished() const;

    // Runs once the operation has finished (normally or cancelled), on the
    // thread that finished it, with no lock held.
    void setCompletionBlock(std::function<void()> block);

    // REQUIRES: not called from this operation's own `main`.
    void waitUntilFinished() const;

  protected:
    // The work. Runs on a thread of the operation's queue.
    virtual void main() = 0;

  private:
    friend class OperationQueue;
    enum class State { pending, executing, finished };

    State state_ = State::pending;
    bool cancelled_ = false;
    std::weak_ptr<OperationQueue> queue_;
    bool enqueued_ = false;
    std::vector<std::shared_ptr<Operation>> dependencies_;
    std::size_t unfinishedDependencies_ = 0;
    std::vector<std::weak_ptr<Operation>> dependents_;
    std::function<void()> completionBlock_;
};

using OperationPtr = std::shared_ptr<Operation>;

class BlockOperation final : public Operation {
  public:
    explicit BlockOperation(std::function<void()> block) : block_(std::move(block)) {}

  protected:
    void main() override {
        if (block_)
            block_();
    }

  private:
    std::function<void()> block_;
};

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
  public:
    // The width of a queue left at the default (-1): enough for every blocked
    // operation the program can have at once.
    static constexpr int kDefaultMaxConcurrentOperationCount = -1;
    static constexpr int kDefaultWidth = 64;

    enum class ErrorCode : std::int64_t {
        alreadyEnqueued = 1,          // the operation is or was in a queue
        invalidConcurrencyLimit = 2,  // below -1
    };

    static std::shared_ptr<OperationQueue> make();

    // Error kOperationQueueErrorDomain / alreadyEnqueued when the operation is
    // null or has been added to a queue before; nothing changes then.
    platform::Result<void> addOperation(const OperationPtr& operation);
    OperationPtr addOperation(std::function<void()> block);

    // -1 (the default) or a count >= 0; 0 starts nothing until raised.
    // Error kOperationQueueErrorDomain / invalidConcurrencyLimit below -1.
    platform::Result<void> setMaxConcurrentOperationCount(int count);
    int maxConcurrentOperationCount() const;

    void setQualityOfService(QoS qos);
    QoS qualityOfService() const;

    // Operations pending or executing.
    std::size_t operationCount() const;
    std::vector<OperationPtr> operations() const;

    void cancelAllOperations();

    // REQUIRES: not called from an operation of this queue.
    void waitUntilAllOperationsAreFinished() const;

    // The queue whose operation the calling thread runs, or null.
    static OperationQueue* current();
    // The operation the calling thread runs, or null.
    static Operation* currentOperation();

    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

  private:
    OperationQueue() = default;
    friend class Operation;

    struct Actions;
    void startReadyLocked(Actions& actions);
    static void finishLocked(const OperationPtr& operation, Actions& actions);
    static void releaseDependentsLocked(Operation& operation, Actions& actions);
    static void perform(Actions& actions);
    void run(const OperationPtr& operation);
    std::size_t widthLocked() const;

    int maxConcurrent_ = kDefaultMaxConcurrentOperationCount;
    QoS qos_ = QoS::default_;
    std::list<OperationPtr> operations_;
    std::size_t executing_ = 0;
    // Set while the queue holds operations, so that they run without an owner.
    std::shared_ptr<OperationQueue> keepAlive_;
};

}  // namespace platform::dispatch
