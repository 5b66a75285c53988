// fixture.hpp --
//
//	A GoogleTest fixture with an interpreter that has the package loaded, and small helpers for
//	building tensors in tests.

#ifndef OSTREL_TEST_FIXTURE_HPP
#define OSTREL_TEST_FIXTURE_HPP

#include "ostrel.h"
#include "ostrelTraits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Records handed to the library are released by it, and blocks it allocates are released
// here: both sides use one allocator.
#include "ostrelAlloc.hpp"

// The element count of a shape, 1 for order 0.
inline int64_t
CountOf(const std::vector<int> &dims)
{
    int64_t n = 1;
    for (int d : dims) {
        n *= d;
    }
    return n;
}

// Calls f(index) for every position of a shape in row-major order, stepping with
// Ostrel_NextIndex; nothing for a shape with an extent 0.
template<typename F>
void
ForEachIndex(const std::vector<int> &dims, F &&f)
{
    int order = static_cast<int>(dims.size());
    int low[MAX_TENSOR_ORDER] = {}, high[MAX_TENSOR_ORDER] = {}, index[MAX_TENSOR_ORDER] = {};
    for (int q = 0; q < order; q++) {
        if (dims[q] == 0) {
            return;
        }
        high[q] = dims[q] - 1;
    }
    do {
        f(static_cast<const int *>(index));
    } while (Ostrel_NextIndex(order, low, high, index));
}

// The library reaches Tcl through the stubs table, which the first Ostrel_Init binds; this
// interpreter lives for the whole run so that tests without a fixture can call the library too.
class StubsEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        interp_ = Tcl_CreateInterp();
        ASSERT_EQ(Ostrel_Init(interp_), TCL_OK);
    }
    void TearDown() override { Tcl_DeleteInterp(interp_); }

  private:
    Tcl_Interp *interp_ = nullptr;
};

// The bytes of a tensor's element block.
inline std::vector<unsigned char>
ElementBytes(const Tensor *t)
{
    const unsigned char *p = static_cast<const unsigned char *>(t->data);
    return std::vector<unsigned char>(p,
                                      p + int64_t(Ostrel_NElements(t)) * Ostrel_ElemSize(t->type));
}

// A result record owning no block yet, its block freed at the end of its scope.
struct ResultTensor
{
    ResultTensor() { std::memset(&t, 0, sizeof(t)); }
    ~ResultTensor() { Ostrel_FreeData(&t); }
    ResultTensor(const ResultTensor &) = delete;
    ResultTensor &operator=(const ResultTensor &) = delete;
    Tensor t;
};

// One term of a product as the type table defines it: an equal float, int or unsigned pair in
// its own arithmetic, anything else in double.
inline double
RefProductTerm(const void *x, int tx, const void *y, int ty)
{
    if (tx == ty && tx == TENSOR_FLOAT) {
        return static_cast<double>(*static_cast<const float *>(x) * *static_cast<const float *>(y));
    }
    if (tx == ty && tx == TENSOR_INT) {
        return static_cast<int32_t>(static_cast<uint32_t>(*static_cast<const int32_t *>(x)) *
                                    static_cast<uint32_t>(*static_cast<const int32_t *>(y)));
    }
    if (tx == ty && tx == TENSOR_UNSIGNED) {
        return static_cast<uint32_t>(*static_cast<const uint32_t *>(x) *
                                     *static_cast<const uint32_t *>(y));
    }
    return Ostrel_GetElemValue(x, tx) * Ostrel_GetElemValue(y, ty);
}

// The product of a's index ia with b's index ib by its definition: walk the result in storage
// order, sum each element's terms in increasing k from 0.0, store with the result type's
// conversion (an equal pair keeps its type, any other gives doubles). Returns the block's bytes;
// *type and *dims are the result's.
inline std::vector<unsigned char>
RefProduct(const Tensor *a, int ia, const Tensor *b, int ib, int *type, std::vector<int> *dims)
{
    *type = a->type == b->type ? a->type : TENSOR_DOUBLE;
    dims->clear();
    for (int q = 0; q < a->order; q++) {
        if (q != ia) {
            dims->push_back(a->dims[q]);
        }
    }
    for (int q = 0; q < b->order; q++) {
        if (q != ib) {
            dims->push_back(b->dims[q]);
        }
    }
    int esize = Ostrel_ElemSize(*type);
    std::vector<unsigned char> out(static_cast<size_t>(CountOf(*dims) * esize));
    if (out.empty()) {
        return out;
    }
    size_t e = 0;
    ForEachIndex(*dims, [&](const int *r) {
        int xa[MAX_TENSOR_ORDER], xb[MAX_TENSOR_ORDER];
        int p = 0;
        for (int q = 0; q < a->order; q++) {
            xa[q] = q == ia ? 0 : r[p++];
        }
        for (int q = 0; q < b->order; q++) {
            xb[q] = q == ib ? 0 : r[p++];
        }
        double sum = 0.0;
        for (int k = 0; k < a->dims[ia]; k++) {
            xa[ia] = xb[ib] = k;
            sum +=
              RefProductTerm(Ostrel_GetElemPtr(a, xa), a->type, Ostrel_GetElemPtr(b, xb), b->type);
        }
        Ostrel_SetElemValue(out.data() + e * esize, *type, sum);
        e++;
    });
    return out;
}

inline ::testing::Environment *const kStubsEnvironment =
  ::testing::AddGlobalTestEnvironment(new StubsEnvironment);

// A random section of t: each index either whole, held at one value, or a sub-range.
inline void
RandomSection(std::mt19937 &rng, const Tensor *t, int *low, int *high)
{
    for (int k = 0; k < t->order; k++) {
        int d = t->dims[k];
        int a = static_cast<int>(rng() % d), b = static_cast<int>(rng() % d);
        switch (rng() % 3) {
        case 0:
            low[k] = 0;
            high[k] = d - 1;
            break;
        case 1:
            low[k] = high[k] = a;
            break;
        default:
            low[k] = std::min(a, b);
            high[k] = std::max(a, b);
        }
    }
}

// The value of a return option of the failure in progress ("-errorcode", "-errorinfo"), or "".
inline std::string
ReturnOption(Tcl_Interp *interp, const char *name)
{
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_Obj *key = Tcl_NewStringObj(name, -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj *value = nullptr;
    Tcl_DictObjGet(nullptr, options, key, &value);
    std::string text = value ? Tcl_GetString(value) : "";
    Tcl_DecrRefCount(key);
    Tcl_DecrRefCount(options);
    return text;
}

class OstrelTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        interp = Tcl_CreateInterp();
        ASSERT_EQ(Ostrel_Init(interp), TCL_OK) << Tcl_GetStringResult(interp);
    }
    void TearDown() override
    {
        for (Tensor *t : owned_) {
            Ostrel_FreeData(t);
            delete t;
        }
        Tcl_DeleteInterp(interp);
    }

    // A zero-filled tensor of the given type and shape, freed after the test.
    Tensor *Make(int type, std::vector<int> dims)
    {
        Tensor *t = new Tensor();
        std::memset(t, 0, sizeof(*t));
        t->type = type;
        t->order = static_cast<int>(dims.size());
        for (size_t k = 0; k < dims.size(); k++) {
            t->dims[k] = dims[k];
        }
        owned_.push_back(t);
        EXPECT_EQ(Ostrel_AllocData(interp, t), TCL_OK) << Tcl_GetStringResult(interp);
        return t;
    }

    // Sets the elements in storage order from doubles.
    static void Fill(Tensor *t, const std::vector<double> &values)
    {
        int esize = Ostrel_ElemSize(t->type);
        for (size_t i = 0; i < values.size(); i++) {
            Ostrel_SetElemValue(static_cast<char *>(t->data) + i * esize, t->type, values[i]);
        }
    }

    // The elements in storage order as doubles.
    static std::vector<double> Values(const Tensor *t)
    {
        std::vector<double> v;
        int n = t->data ? Ostrel_NElements(t) : 0;
        int esize = Ostrel_ElemSize(t->type);
        for (int i = 0; i < n; i++) {
            v.push_back(Ostrel_GetElemValue(static_cast<char *>(t->data) + i * esize, t->type));
        }
        return v;
    }

    std::string Result() const { return Tcl_GetStringResult(interp); }

    // Evaluates a script; returns the result, prefixed with "error: " on failure.
    std::string Eval(const std::string &script)
    {
        int code = Tcl_Eval(interp, script.c_str());
        return (code == TCL_OK ? "" : "error: ") + Result();
    }

    Tcl_Interp *interp = nullptr;

  private:
    std::vector<Tensor *> owned_;
};

// The fixture of tests that set the pool's thread count: back to one thread after each test.
class ThreadsTest : public OstrelTest
{
  protected:
    void TearDown() override
    {
        Eval("ostrel::threads 1");
        OstrelTest::TearDown();
    }

    void Threads(int n)
    {
        ASSERT_EQ(Eval("ostrel::threads " + std::to_string(n)), std::to_string(n));
    }
};

#endif
