// ostrelTypes.hpp --
//
//	Element types and their dispatch, the numbers of lists and files, and the codes of the
//	arithmetic operators and of the comparisons. Nothing here is exported.

#ifndef OSTREL_TYPES_HPP
#define OSTREL_TYPES_HPP

#include "ostrel.h"
#include "ostrelOwn.hpp"
#include "ostrelTraits.hpp"

#include <cstdint>
#include <type_traits>

namespace ostrel {

// ---------------------------------------------------------------------------------------------
// Element types.

// The facts of each type, its traits and DispatchType live in ostrelTraits.hpp.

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
