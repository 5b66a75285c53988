// ostrelOpsMap.cpp --
//
//	Element maps: apply a registered function, saturate, substitute through a table, and number
//	a section's elements. Each reads an element as a double, works in double and stores with the
//	element type's conversion; the kernels are instantiated per element type and run over the
//	section's contiguous runs in storage order.
//
//	The apply-function table is one per process, shared by every interpreter and thread. A Tcl
//	mutex guards it; an application holds the lock only to look its function up.

// The lock calls go through the stubs table, which has them whether or not the core was built
// with threads (they do nothing in one without); tcl.h compiles them away unless told.
#ifndef TCL_THREADS
#define TCL_THREADS 1
#endif

#include "ostrelInt.hpp"

namespace ostrel {

namespace {

// A built-in entry: the math library's function of the same name.
struct NamedFunc
{
    const char *name;
    ApplyFunc func;
};

const NamedFunc kBuiltins[] = { { "sin", static_cast<ApplyFunc>(std::sin) },
                                { "cos", static_cast<ApplyFunc>(std::cos) },
                                { "tan", static_cast<ApplyFunc>(std::tan) },
                                { "asin", static_cast<ApplyFunc>(std::asin) },
                                { "acos", static_cast<ApplyFunc>(std::acos) },
                                { "atan", static_cast<ApplyFunc>(std::atan) },
                                { "sinh", static_cast<ApplyFunc>(std::sinh) },
                                { "cosh", static_cast<ApplyFunc>(std::cosh) },
                                { "tanh", static_cast<ApplyFunc>(std::tanh) },
                                { "sqrt", static_cast<ApplyFunc>(std::sqrt) },
                                { "exp", static_cast<ApplyFunc>(std::exp) },
                                { "log", static_cast<ApplyFunc>(std::log) },
                                { "log10", static_cast<ApplyFunc>(std::log10) },
                                { "floor", static_cast<ApplyFunc>(std::floor) },
                                { "fabs", static_cast<ApplyFunc>(std::fabs) },
                                { "round", static_cast<ApplyFunc>(std::round) },
                                { "trunc", static_cast<ApplyFunc>(std::trunc) },
                                { nullptr, nullptr } };

Tcl_Mutex tableMutex;
Tcl_HashTable applyTable;
bool tableInitialised = false;
bool builtinsLoaded = false;

// Holds the table's lock for its lifetime.
class TableLock
{
  public:
    TableLock() { Tcl_MutexLock(&tableMutex); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    ~TableLock() { Tcl_MutexUnlock(&tableMutex); }
};

// Under the lock: creates or finds the entry for name and sets its function.
void
SetEntry(const char *name, ApplyFunc func)
{
    int isNew;
    Tcl_HashEntry *entry = Tcl_CreateHashEntry(&applyTable, name, &isNew);
    TclStorageWrites writes;
    Tcl_SetHashValue(entry, reinterpret_cast<ClientData>(func));
}

// Under the lock: initialises the table and enters the built-ins, each once.
void
LoadTable()
{
    if (!tableInitialised) {
        Tcl_InitHashTable(&applyTable, TCL_STRING_KEYS);
        tableInitialised = true;
    }
    if (!builtinsLoaded) {
        for (const NamedFunc *b = kBuiltins; b->name; b++) {
            SetEntry(b->name, b->func);
        }
        builtinsLoaded = true;
    }
}

bool
NothingToMap(const Tensor *t, const int *low, const int *high)
{
    return !t->data || SectionEmpty(t->order, low, high);
}

// Runs kernel(p, n, start) over each run of the section, p typed by the tensor's element type
// and start the walk position of the run's first element. A kernel returning false stops the
// walk, which then returns false.
template<typename K>
bool
MapRuns(Tensor *t, const int *low, const int *high, K &&kernel)
{
    SectionWalker w(t, low, high);
    return DispatchType(t->type, [&](auto tag) {
        using D = decltype(tag);
        D *base = static_cast<D *>(t->data);
        int64_t start = 0;
        return WalkRuns(w, [&](int64_t offset, int64_t n) {
            bool more = Continue(kernel, base + offset, n, start);
            start += n;
            return more;
        });
    });
}

// A registered function may run scripts that delete, rename or restructure the tensor. The
// caller preserves the record, so a deletion waits until the map is over; a new block (an insert,
// a delete, a permutation) ends the run at once, since the one being walked is gone. Returns
// false then.
template<typename D>
bool
ApplyRun(const Tensor *t, D *p, int64_t n, ApplyFunc f)
{
    using Traits = ElemTraits<D>;
    const void *block = t->data;
    for (int64_t i = 0; i < n; i++) {
        double r = f(Traits::ToDouble(p[i]));
        if (t->data != block) {
            return false;
        }
        p[i] = Traits::FromDouble(r);
    }
    return true;
}

// Elements inside [lo, hi], and NaN, keep their value: they are stored back unchanged.
template<typename D>
void
SaturateRun(D *p, int64_t n, double lo, double hi)
{
    using Traits = ElemTraits<D>;
    const D loD = Traits::FromDouble(lo);
    const D hiD = Traits::FromDouble(hi);
    for (int64_t i = 0; i < n; i++) {
        double x = Traits::ToDouble(p[i]);
        p[i] = x < lo ? loD : (x > hi ? hiD : p[i]);
    }
}

// The table is read element by element: it may be the block being written.
template<typename D>
void
SubstRun(D *p, int64_t n, int count, const double *table)
{
    using Traits = ElemTraits<D>;
    const double limit = count;
    for (int64_t i = 0; i < n; i++) {
        double x = Traits::ToDouble(p[i]);
        if (std::isnan(x)) {
            continue;
        }
        int k = x < 0.0 ? 0 : (x >= limit ? count - 1 : static_cast<int>(x));
        p[i] = Traits::FromDouble(table[k]);
    }
}

// A section holds fewer than 2^31 elements, so the counter is an int that never overflows and
// the integer stores below equal the conversion of its double value.
template<typename D>
void
SequRun(D *p, int64_t n, int64_t start)
{
    const int32_t first = static_cast<int32_t>(start);
    const int32_t count = static_cast<int32_t>(n);
    for (int32_t i = 0; i < count; i++) {
        int32_t c = first + i;
        if constexpr (std::is_floating_point_v<D>) {
            p[i] = static_cast<D>(static_cast<double>(c));
        } else {
            p[i] = static_cast<D>(c);
        }
    }
}

} // namespace

ApplyFunc
FindApplyFunc(const char *name)
{
    TableLock lock;
    LoadTable();
    Tcl_HashEntry *entry = Tcl_FindHashEntry(&applyTable, name);
    return entry ? reinterpret_cast<ApplyFunc>(Tcl_GetHashValue(entry)) : nullptr;
}

} // namespace ostrel

using namespace ostrel;

extern "C" void
Ostrel_AddApplyFunc(char *name, double (*func)(double))
{
    TableLock lock;
    LoadTable();
    SetEntry(name, func);
}

extern "C" int
OstrelApplyFunc(Tcl_Interp *interp, Tensor *t, int *low, int *high, char *name)
{
    if (NothingToMap(t, low, high)) {
        return TCL_OK;
    }
    ApplyFunc f = FindApplyFunc(name);
    if (!f) {
        Fail(interp, "unknown function \"", name, "\" in tensor apply");
        return Explain(
          interp, "no function ", Quoted(std::string_view(name)), " is in the table of apply");
    }
    Tcl_Preserve(t);
    bool whole =
      MapRuns(t, low, high, [&](auto *p, int64_t n, int64_t) { return ApplyRun(t, p, n, f); });
    Tcl_Release(t);
    if (!whole) {
        Fail(interp, "tensor was changed by the function applied to it");
        return Explain(interp,
                       "the function ",
                       Quoted(std::string_view(name)),
                       " changed the tensor's type, shape or block while it ran");
    }
    return TCL_OK;
}

extern "C" void
OstrelSaturate(Tensor *t, int *low, int *high, double lo, double hi)
{
    if (NothingToMap(t, low, high)) {
        return;
    }
    MapRuns(t, low, high, [&](auto *p, int64_t n, int64_t) { SaturateRun(p, n, lo, hi); });
}

extern "C" void
OstrelSubst(Tensor *t, int *low, int *high, int n, double *table)
{
    // An empty table has no entry to store.
    if (n < 1 || !table || NothingToMap(t, low, high)) {
        return;
    }
    MapRuns(t, low, high, [&](auto *p, int64_t count, int64_t) { SubstRun(p, count, n, table); });
}

extern "C" void
OstrelSequ(Tensor *t, int *low, int *high)
{
    if (NothingToMap(t, low, high)) {
        return;
    }
    MapRuns(t, low, high, [&](auto *p, int64_t n, int64_t start) { SequRun(p, n, start); });
}
