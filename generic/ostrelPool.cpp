// ostrelPool.cpp --
//
//	The worker pool behind the parallel products.
//
//	One run at a time owns the pool: a caller that finds it busy runs its tasks itself, so
//	interpreters in different threads never wait on each other nor mix their work. A run
//	publishes its job and bumps a generation number; each worker whose slot the run uses joins
//	in and takes task numbers from a shared counter until they are used up. The caller works
//	through the same counter; once every task is taken it withdraws the job, so that no late
//	worker joins, and waits for those that joined, so nothing of the run is touched after it
//	returns.
//
//	Waking a sleeping thread costs a system call and tens of microseconds, more than a small
//	product takes, so a worker that has finished a run, or the caller waiting for the last
//	tasks, first spins on the generation (or the count of active workers) for a short, bounded
//	while, and only then sleeps on a condition variable. A run that finds every worker still
//	spinning hands them its job without a system call; an idle pool sleeps once the spin is
//	over. Workers are started on demand and kept; the pool's destructor stops and joins them
//	when the library is unloaded or the process exits.

#include "ostrelPool.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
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
    int helpers; // workers the run may use: slots 1 .. helpers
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

// How long a thread spins for the next run, or for the last workers of its own, before it sleeps:
// longer than the gap between the calls of a script's loop of small products, short enough that
// an idle pool costs nothing that shows.
constexpr std::chrono::microseconds kSpin(100);

using Clock = std::chrono::steady_clock;

// Spins until done() holds or the clock passes `until`; returns done()'s last value. Each turn
// yields the processor: on a busy machine the threads that have work (the run's own among them)
// get it, where a pause loop would hold it for the rest of its time slice; on an idle one the
// yield returns at once.
template<typename F>
bool
SpinUntil(Clock::time_point until, F &&done)
{
    for (;;) {
        for (int i = 0; i < 8; i++) {
            if (done()) {
                return true;
            }
            std::this_thread::yield();
        }
        if (Clock::now() >= until) {
            return done();
        }
    }
}

// Where a worker sleeps: its own lock and condition, so that a run wakes only the workers it
// uses, and those only when they sleep.
struct Bed
{
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> asleep{ false };

    // Wakes the worker if it sleeps (or is about to: it sets asleep before it looks again). The
    // signal is given under the lock, so that whoever takes the lock next (the pool's teardown
    // among them) comes after it.
    void Rouse()
    {
        if (asleep.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            wake.notify_one();
        }
    }

    // A caller thread that roused this worker may have ended without being joined: taking the
    // lock orders its last signal before the condition goes.
    ~Bed() { std::lock_guard<std::mutex> lock(mutex); }
};

void AfterFork();

class Pool
{
  public:
    Pool() = default;
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    ~Pool()
    {
        stop_.store(true);
        for (auto &bed : beds_) {
            {
                std::lock_guard<std::mutex> lock(bed->mutex);
            }
            bed->wake.notify_one();
        }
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
        job.helpers = 0;
        std::unique_lock<std::mutex> owner(runMutex_, std::try_to_lock);
        if (!owner.owns_lock() || width <= 1 || tasks <= 1) {
            RunTasks(&job, 0);
            return;
        }
        job.helpers = Grow(std::min<int64_t>(width - 1, tasks - 1));
        if (job.helpers == 0) {
            RunTasks(&job, 0);
            return;
        }
        // The job is published before the generation moves, and a worker that sees the new
        // generation reads it after; a worker the run uses that sleeps is woken, the others are
        // left alone.
        job_.store(&job);
        generation_.fetch_add(1);
        for (int s = 1; s <= job.helpers; s++) {
            beds_[s - 1]->Rouse();
        }
        RunTasks(&job, 0);
        // Every task has been taken: a worker that has not joined yet finds no job, and the run
        // ends when those that did have finished their last task.
        job_.store(nullptr);
        auto finished = [&] { return active_.load() == 0; };
        if (!SpinUntil(Clock::now() + kSpin, finished)) {
            std::unique_lock<std::mutex> lock(doneMutex_);
            waiting_.store(true);
            done_.wait(lock, finished);
            waiting_.store(false);
        }
    }

    // In the child of a fork only the forking thread lives on: the records of the workers are
    // let go without a join (there is nothing to join) and their beds without a destructor
    // (another thread may have held a lock), and the next run starts new ones.
    void ForgetWorkers()
    {
        for (std::thread &w : workers_) {
            w.detach();
        }
        workers_.clear();
        for (auto &bed : beds_) {
            (void)bed.release();
        }
        beds_.clear();
        new (&runMutex_) std::mutex();
        new (&doneMutex_) std::mutex();
        new (&done_) std::condition_variable();
        job_.store(nullptr);
        active_.store(0);
        waiting_.store(false);
    }

  private:
    // Starts workers until there are `want` of them; returns how many there are (at most want).
    // Called only by the run's owner.
    int Grow(int64_t want)
    {
        static std::once_flag forkHandler;
        std::call_once(forkHandler, [] { pthread_atfork(nullptr, nullptr, AfterFork); });
        // A new worker takes part in the run about to start, however late it gets going.
        const uint64_t before = generation_.load();
        while (static_cast<int64_t>(workers_.size()) < want) {
            int slot = static_cast<int>(workers_.size()) + 1;
            try {
                beds_.reserve(beds_.size() + 1);
                workers_.reserve(workers_.size() + 1);
                std::unique_ptr<Bed> bed(new Bed);
                Bed *mine = bed.get();
                beds_.push_back(std::move(bed));
                try {
                    workers_.emplace_back([this, slot, mine, before] { Work(slot, mine, before); });
                } catch (...) {
                    beds_.pop_back();
                    throw;
                }
            } catch (...) {
                break; // no more threads (or memory) to be had: run with those there are
            }
        }
        return static_cast<int>(std::min<int64_t>(want, static_cast<int64_t>(workers_.size())));
    }

    void Work(int slot, Bed *bed, uint64_t seen)
    {
        Clock::time_point until = Clock::now() + kSpin;
        for (;;) {
            auto moved = [&] { return stop_.load() || generation_.load() != seen; };
            if (!SpinUntil(until, moved)) {
                std::unique_lock<std::mutex> lock(bed->mutex);
                bed->asleep.store(true);
                bed->wake.wait(lock, moved);
                bed->asleep.store(false);
            }
            if (stop_.load()) {
                return;
            }
            seen = generation_.load();
            // Counted active before the job is read: the caller withdraws the job before it
            // waits for the count to fall to zero, so a job seen here stays until it does.
            active_.fetch_add(1);
            Job *job = job_.load();
            const bool joined = job && slot <= job->helpers;
            if (joined) {
                RunTasks(job, slot);
            }
            if (active_.fetch_sub(1) == 1 && waiting_.load()) {
                {
                    std::lock_guard<std::mutex> lock(doneMutex_);
                }
                done_.notify_one();
            }
            if (joined) {
                until = Clock::now() + kSpin; // a run not using the slot does not prolong the spin
            }
        }
    }

    std::mutex runMutex_; // held by the run that owns the pool
    std::vector<std::thread> workers_;
    std::vector<std::unique_ptr<Bed>> beds_; // beds_[s - 1]: the bed of slot s
    std::atomic<uint64_t> generation_{ 0 };
    std::atomic<Job *> job_{ nullptr }; // the run's job while it has tasks to hand out
    std::atomic<int> active_{ 0 };      // workers between reading job_ and leaving it
    std::mutex doneMutex_;              // the caller's, while it sleeps on done_
    std::condition_variable done_;
    std::atomic<bool> waiting_{ false };
    std::atomic<bool> stop_{ false };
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
