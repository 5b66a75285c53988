// ostrelPool.cpp --
//
//	The worker pool behind the parallel products.
//
//	One run at a time owns the pool: a caller that finds it busy runs its tasks itself, so
//	interpreters in different threads never wait on each other nor mix their work. A run
//	publishes its job under the pool's lock and bumps a generation number; each worker whose
//	slot the run uses joins in and takes task numbers from a shared counter until they are
//	used up. The caller works through the same counter; once every task is taken it closes the
//	run to late workers and waits for those that joined, so nothing of the run is touched after
//	it returns. Workers are started on demand and kept; the pool's destructor stops and joins
//	them when the library is unloaded or the process exits.

#include "ostrelPool.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace ostrel {

namespace {

struct Job
{
    PoolTaskFn fn;
    void *context;
    int64_t tasks;
    std::atomic<int64_t> next{ 0 };
};

void
RunTasks(Job *job, int slot)
{
    for (;;) {
        int64_t t = job->next.fetch_add(1, std::memory_order_relaxed);
        if (t >= job->tasks) {
            return;
        }
        job->fn(job->context, t, slot);
    }
}

void AfterFork();

class Pool
{
  public:
    Pool() = default;
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    ~Pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread &w : workers_) {
            w.join();
        }
    }

    void Run(int width, int64_t tasks, PoolTaskFn fn, void *context)
    {
        Job job;
        job.fn = fn;
        job.context = context;
        job.tasks = tasks;
        std::unique_lock<std::mutex> owner(runMutex_, std::try_to_lock);
        if (!owner.owns_lock() || width <= 1 || tasks <= 1) {
            RunTasks(&job, 0);
            return;
        }
        int helpers = Grow(width - 1);
        if (helpers == 0) {
            RunTasks(&job, 0);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            helpers_ = helpers;
            closed_ = false;
            generation_++;
        }
        wake_.notify_all();
        RunTasks(&job, 0);
        // Every task has been taken: a worker that has not joined yet need not, and the run
        // ends when those that did have finished their last task.
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        done_.wait(lock, [&] { return active_ == 0; });
        job_ = nullptr;
    }

    // In the child of a fork only the forking thread lives on: the records of the workers are
    // let go without a join (there is nothing to join), and the next run starts new ones.
    void ForgetWorkers()
    {
        for (std::thread &w : workers_) {
            w.detach();
        }
        workers_.clear();
        new (&runMutex_) std::mutex();
        new (&mutex_) std::mutex();
        new (&wake_) std::condition_variable();
        new (&done_) std::condition_variable();
        job_ = nullptr;
        helpers_ = active_ = 0;
        closed_ = false;
    }

  private:
    // Starts workers until there are `want` of them; returns how many there are (at most want).
    // Called only by the run's owner.
    int Grow(int want)
    {
        static std::once_flag forkHandler;
        std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, AfterFork); });
        while (static_cast<int>(workers_.size()) < want) {
            int slot = static_cast<int>(workers_.size()) + 1;
            try {
                workers_.emplace_back([this, slot] { Work(slot); });
            } catch (...) {
                break; // no more threads (or memory) to be had: run with those there are
            }
        }
        return std::min(want, static_cast<int>(workers_.size()));
    }

    void Work(int slot)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t seen = 0;
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) {
                return;
            }
            seen = generation_;
            if (slot > helpers_ || closed_) {
                continue; // this run does not use the slot, or has no task left
            }
            Job *job = job_;
            active_++;
            lock.unlock();
            RunTasks(job, slot);
            lock.lock();
            if (--active_ == 0 && closed_) {
                done_.notify_one();
            }
        }
    }

    std::mutex runMutex_; // held by the run that owns the pool
    std::mutex mutex_;    // guards everything below
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    uint64_t generation_ = 0;
    Job *job_ = nullptr;
    int helpers_ = 0;     // workers the current run may use: slots 1 .. helpers_
    int active_ = 0;      // of those, how many are taking tasks
    bool closed_ = false; // the caller has seen every task taken
    bool stop_ = false;
};

Pool thePool;

void
AfterFork()
{
    thePool.ForgetWorkers();
}

std::atomic<int> threadCount{ 0 }; // 0 until first read

// The processors this process may run on, or OSTREL_NUM_THREADS when it holds a count.
int
DefaultThreads()
{
    if (const char *env = std::getenv("OSTREL_NUM_THREADS")) {
        char *end;
        long v = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && v >= 1) {
            return static_cast<int>(std::min<long>(v, kMaxThreads));
        }
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(1, std::min(CPU_COUNT(&set), kMaxThreads));
    }
    return 1;
}

} // namespace

int
PoolThreads()
{
    int n = threadCount.load(std::memory_order_relaxed);
    if (n == 0) {
        int expected = 0;
        n = DefaultThreads();
        if (!threadCount.compare_exchange_strong(expected, n, std::memory_order_relaxed)) {
            n = expected; // set meanwhile by another thread
        }
    }
    return n;
}

void
SetPoolThreads(int count)
{
    threadCount.store(std::max(1, std::min(count, kMaxThreads)), std::memory_order_relaxed);
}

void
PoolRun(int width, int64_t tasks, PoolTaskFn fn, void *context)
{
    thePool.Run(width, tasks, fn, context);
}

} // namespace ostrel
