// ostrelPool.hpp --
//
//	The process's worker pool. A caller hands it a count of independent tasks; the caller and
//	up to width - 1 workers take tasks in turn until none is left, and the call returns when all
//	are done. Workers run plain computation only: they never call Tcl nor allocate through it,
//	so the caller allocates every buffer a run needs beforehand, one per slot.

#ifndef OSTREL_POOL_HPP
#define OSTREL_POOL_HPP

#include <tcl.h>

#include <algorithm>
#include <cstdint>

namespace ostrel {

// The largest thread count a script or the environment may ask for.
constexpr int kMaxThreads = 1024;

// The threads a run may use, caller included: what ostrel::threads last set, else
// OSTREL_NUM_THREADS, else the processors the process may run on, read at first use.
int PoolThreads();

// Sets the count for every later run; 1 keeps all work on the calling thread.
void SetPoolThreads(int count);

// A task body: runs task number `task` on the thread holding slot `slot` (0 is the caller).
using PoolTaskFn = void (*)(void *context, int64_t task, int slot);

// Runs fn(context, t, slot) for every t in 0 .. tasks-1 on at most `width` threads, each with
// its own slot below width, and returns when all have finished. When another thread's run holds
// the pool, every task runs on the calling thread in slot 0.
void PoolRun(int width, int64_t tasks, PoolTaskFn fn, void *context);

// PoolRun with any callable taking (task, slot).
template<typename F>
void
PoolFor(int width, int64_t tasks, F &body)
{
    PoolRun(
      width,
      tasks,
      [](void *context, int64_t task, int slot) { (*static_cast<F *>(context))(task, slot); },
      &body);
}

// Elements of element-wise work below which a thread is not worth waking.
constexpr int64_t kElementsPerThread = int64_t(1) << 18;

// Runs body(r0, r1) over the rows 0 .. rows-1 cut into consecutive ranges, each row in exactly
// one call; on the pool's threads when rows * perRow elements repay it.
template<typename F>
void
PoolRows(int64_t rows, int64_t perRow, F &&body)
{
    int64_t work = rows * perRow; // both below 2^31 in every caller
    int width = static_cast<int>(std::min<int64_t>(PoolThreads(), work / kElementsPerThread));
    if (width <= 1 || rows < 2) {
        body(int64_t(0), rows);
        return;
    }
    int64_t parts = std::min<int64_t>(rows, 4 * static_cast<int64_t>(width));
    auto part = [&](int64_t t, int) { body(rows * t / parts, rows * (t + 1) / parts); };
    PoolFor(width, parts, part);
}

// ostrel::threads ?count?
int ThreadsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

} // namespace ostrel

#endif // OSTREL_POOL_HPP
