// ostrelTypes.hpp --
//
//	Element types and their dispatch, the numbers of lists and files, and the codes of the
//	arithmetic operators and of the comparisons. Nothing here is exported.

#ifndef OSTREL_TYPES_HPP
#define OSTREL_TYPES_HPP

#include "ostrel.h"
#include "ostrelOwn.hpp"

#include <cstdint>
#include <type_traits>

namespace ostrel {

// ---------------------------------------------------------------------------------------------
// Element types.

template<typename T>
struct ElemTraits;

template<>
struct ElemTraits<double>
{
    static constexpr int code = TENSOR_DOUBLE;
    static double ToDouble(double v) { return v; }
    static double FromDouble(double v) { return v; }
};

template<>
struct ElemTraits<float>
{
    static constexpr int code = TENSOR_FLOAT;
    static double ToDouble(float v) { return v; }
    // Rounds to the nearest single; values beyond the range become infinities.
    static float FromDouble(double v) { return static_cast<float>(v); }
};

template<>
struct ElemTraits<int32_t>
{
    static constexpr int code = TENSOR_INT;
    static double ToDouble(int32_t v) { return v; }
    // Truncates toward zero; a NaN or a value whose truncation does not fit gives -2^31.
    static int32_t FromDouble(double v)
    {
        if (v > -2147483649.0 && v < 2147483648.0) {
            return static_cast<int32_t>(v);
        }
        return INT32_MIN;
    }
};

// Truncation toward zero to 64 bits, the first step of every wrapping store; 0 for a NaN or a
// value outside the 64-bit range.
inline uint64_t
TruncateTo64(double v)
{
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
        return static_cast<uint64_t>(static_cast<int64_t>(v));
    }
    return 0;
}

template<>
struct ElemTraits<uint8_t>
{
    static constexpr int code = TENSOR_BYTE;
    static double ToDouble(uint8_t v) { return v; }
    static uint8_t FromDouble(double v) { return static_cast<uint8_t>(TruncateTo64(v)); }
};

template<>
struct ElemTraits<uint16_t>
{
    static constexpr int code = TENSOR_SHORT;
    static double ToDouble(uint16_t v) { return v; }
    static uint16_t FromDouble(double v) { return static_cast<uint16_t>(TruncateTo64(v)); }
};

template<>
struct ElemTraits<uint32_t>
{
    static constexpr int code = TENSOR_UNSIGNED;
    static double ToDouble(uint32_t v) { return v; }
    static uint32_t FromDouble(double v) { return static_cast<uint32_t>(TruncateTo64(v)); }
};

// Names in code order, as scripts see them.
inline constexpr const char *kTypeNames[] = { "double", "float",    "int",  "byte",
                                              "short",  "unsigned", nullptr };

// Calls f(T{}) with the element type of the code; an unknown code aborts.
template<typename F>
decltype(auto)
DispatchType(int type, F &&f)
{
    switch (type) {
    case TENSOR_DOUBLE:
        return f(double{});
    case TENSOR_FLOAT:
        return f(float{});
    case TENSOR_INT:
        return f(int32_t{});
    case TENSOR_BYTE:
        return f(uint8_t{});
    case TENSOR_SHORT:
        return f(uint16_t{});
    case TENSOR_UNSIGNED:
        return f(uint32_t{});
    default:
        Panic("Invalid tensor type %1d\n", type);
    }
}

// Calls f(U{}) with the unsigned integer type of an element width in bytes (1, 2, 4 or 8), for
// code that moves or swaps elements as bits.
template<typename F>
void
DispatchWidth(int bytes, F &&f)
{
    switch (bytes) {
    case 1:
        f(uint8_t{});
        break;
    case 2:
        f(uint16_t{});
        break;
    case 4:
        f(uint32_t{});
        break;
    default:
        f(uint64_t{});
        break;
    }
}

// Calls f(A{}, B{}) once for a pair of element types.
template<typename F>
decltype(auto)
DispatchPair(int typeA, int typeB, F &&f)
{
    return DispatchType(typeA, [&](auto a) -> decltype(auto) {
        return DispatchType(typeB, [&](auto b) -> decltype(auto) { return f(a, b); });
    });
}

// ---------------------------------------------------------------------------------------------
// Numbers of lists and files.
//
// A tensor's values read back as lists hold NaN as Tcl writes it ("NaN", "-NaN"), and the C
// library writes "nan" and "-nan" in files; Tcl's parser reads those words but its double
// getter refuses them. The numbers of a nested list, a substitution table and an ASCII tensor
// file take them as NaN; scalar arguments keep Tcl's refusal.

// Whether Tcl's number parser reads the object as a NaN (any case, either sign, with or without
// a payload such as NaN(7ff123)); *value is then the quiet NaN of its sign.
bool IsNaNWord(Tcl_Obj *objPtr, double *value);

// Tcl_GetDoubleFromObj, except that a NaN word gives its quiet NaN. A null interp tests
// silently; otherwise a failure leaves Tcl's message.
int GetListDouble(Tcl_Interp *interp, Tcl_Obj *objPtr, double *value);

// ---------------------------------------------------------------------------------------------
// Arithmetic operator codes: 'c' (assign), '+', '-', '*', '/'.

// The new value of an element x under an arithmetic code and operand y, in double; '/' by zero
// keeps x.
template<int Op>
inline double
Combine(double x, double y)
{
    if constexpr (Op == 'c') {
        return y;
    } else if constexpr (Op == '+') {
        return x + y;
    } else if constexpr (Op == '-') {
        return x - y;
    } else if constexpr (Op == '*') {
        return x * y;
    } else {
        static_assert(Op == '/', "not an arithmetic code");
        return y == 0.0 ? x : x / y;
    }
}

// Calls f(std::integral_constant<int, op>{}) for an arithmetic code; any other code is an
// internal consistency failure.
template<typename F>
decltype(auto)
DispatchOp(int op, F &&f)
{
    switch (op) {
    case 'c':
        return f(std::integral_constant<int, 'c'>{});
    case '+':
        return f(std::integral_constant<int, '+'>{});
    case '-':
        return f(std::integral_constant<int, '-'>{});
    case '*':
        return f(std::integral_constant<int, '*'>{});
    case '/':
        return f(std::integral_constant<int, '/'>{});
    default:
        Panic("Invalid arithmetic operator %1d\n", op);
    }
}

// ---------------------------------------------------------------------------------------------
// Comparison codes: '=', '!', '<', '>', 'g' (>=), 'l' (<=), and two of the package's own.

// The relation that always holds: the unconditional export of "put into".
inline constexpr int kAlways = 't';
// The relation that never holds: any code outside the table.
inline constexpr int kNever = 0;

// Whether the relation holds between x and y, under IEEE rules: a NaN on either side fails
// every relation but '!'.
template<int Op>
inline bool
Holds(double x, double y)
{
    if constexpr (Op == '=') {
        return x == y;
    } else if constexpr (Op == '!') {
        return x != y;
    } else if constexpr (Op == '<') {
        return x < y;
    } else if constexpr (Op == '>') {
        return x > y;
    } else if constexpr (Op == 'g') {
        return x >= y;
    } else if constexpr (Op == 'l') {
        return x <= y;
    } else if constexpr (Op == kAlways) {
        return true;
    } else {
        return false;
    }
}

// A word of a set of comparisons and its code.
struct CmpWord
{
    const char *word; // first, so that Tcl_GetIndexFromObjStruct can read the table
    int code;
};

// The conditions of "put into" and their comparison codes. The command reads the words with
// Tcl_GetIndexFromObjStruct and hands the position in this table to OstrelPutIntoArray, which
// turns it back into the code; the null row ends the table for the lookup.
inline constexpr CmpWord kPutConditions[] = { { "true", kAlways }, { "==", '=' },
                                              { "!=", '!' },       { ">", '>' },
                                              { ">=", 'g' },       { "<", '<' },
                                              { "<=", 'l' },       { nullptr, kNever } };
inline constexpr int kPutConditionCount = 7;

} // namespace ostrel

#endif // OSTREL_TYPES_HPP
