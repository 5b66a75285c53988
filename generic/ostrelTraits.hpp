// ostrelTraits.hpp --
//
//	Every fact of an element type in one entry: its script name, size, file codes, .npy dtype,
//	range, the way a double becomes an element, and the text forms of an element (the Tcl value
//	it reads back as, its line in an ASCII tensor file). kTypeFacts holds the entries by type
//	code; ElemTraits<T> gives the entry of a C type together with its conversions. Code that
//	treats a type by its facts reads them here; a table indexed by type code asserts that it
//	has kTypeCount rows, and a compile-time chain over types ends in a static_assert, so that a
//	new type is one entry here, one row of ElemTypes and one code in ostrel.h, plus what the
//	compiler then names.
//
//	The header stands on ostrel.h and the standard library alone: the Tk bridge reads the
//	names from it too.

#ifndef OSTREL_TRAITS_HPP
#define OSTREL_TRAITS_HPP

#include "ostrel.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

namespace ostrel {

// Internal consistency failures: a message to stderr, then abort.
[[noreturn]] void Panic(const char *format, int value);

// For a static_assert that ends a compile-time chain over types: false, but only once the
// chain is instantiated for a type it does not know.
template<typename T>
inline constexpr bool kAlwaysFalse = false;

// How a double becomes an element.
enum class Conversion
{
    kExact,          // double: the value itself
    kRound,          // float: the nearest single; values beyond the range become infinities
    kTruncateOrLow,  // int: truncation toward zero; a NaN or a value whose truncation does not
                     // fit gives the lowest value
    kTruncateAndWrap // byte, short, unsigned: truncation toward zero to 64 bits (0 for a NaN
                     // or a value outside the 64-bit range), then modulo the width
};

// The facts of one element type.
struct TypeFacts
{
    int code;              // its ElemType code, which is its row in kTypeFacts
    const char *name;      // its script name
    const char *article;   // "a" or "an", as messages put it before the name
    int size;              // bytes of an element
    bool floating;         // a floating-point type
    bool isSigned;         // holds negative values
    int bits;              // value bits of an integer type; 0 for a floating one
    double lowest;         // the lowest value an element holds (the lowest finite one)
    double highest;        // the highest value an element holds (the highest finite one)
    Conversion conversion; // how a double becomes an element
    int asciiCode;         // the two digits of "T.." that open an ASCII tensor file
    int binaryCode;        // the two digits that open a binary tensor file
    char npyKind;          // the .npy dtype the writer writes and the reader takes as stored:
    char npySize;          // kind and size characters, as in '<f8'
    const char *fileLine;  // the printf form of an element's line in an ASCII tensor file
};

// The entries, in code order: code, name, article, size, floating, signed, bits, lowest,
// highest, conversion, ASCII and binary file codes, .npy kind and size, file line.
// clang-format off
inline constexpr TypeFacts kTypeFacts[] = {
    { TENSOR_DOUBLE,   "double",   "a",  8, true,  true,  0,  -1.7976931348623157e308,
      1.7976931348623157e308, Conversion::kExact,           0,  1,  'f', '8', "%25.17g\n" },
    { TENSOR_FLOAT,    "float",    "a",  4, true,  true,  0,  -3.4028234663852886e38,
      3.4028234663852886e38,  Conversion::kRound,           2,  3,  'f', '4', "%15.9g\n" },
    { TENSOR_INT,      "int",      "an", 4, false, true,  31, -2147483648.0,
      2147483647.0,           Conversion::kTruncateOrLow,   4,  5,  'i', '4', "%1d\n" },
    { TENSOR_BYTE,     "byte",     "a",  1, false, false, 8,  0.0,
      255.0,                  Conversion::kTruncateAndWrap, 6,  7,  'u', '1', "%1d\n" },
    { TENSOR_SHORT,    "short",    "a",  2, false, false, 16, 0.0,
      65535.0,                Conversion::kTruncateAndWrap, 8,  9,  'u', '2', "%1d\n" },
    { TENSOR_UNSIGNED, "unsigned", "an", 4, false, false, 32, 0.0,
      4294967295.0,           Conversion::kTruncateAndWrap, 10, 11, 'u', '4', "%1u\n" },
};
// clang-format on

// The number of element types; every table indexed by type code has this many rows.
inline constexpr int kTypeCount = static_cast<int>(sizeof(kTypeFacts) / sizeof(kTypeFacts[0]));

// The C types of the elements in code order.
using ElemTypes = std::tuple<double, float, int32_t, uint8_t, uint16_t, uint32_t>;
static_assert(std::tuple_size_v<ElemTypes> == kTypeCount, "a C type per element type");
template<int Code>
using ElemOf = std::tuple_element_t<Code, ElemTypes>;

// The code of the C type T: its position in ElemTypes.
template<typename T, size_t I = 0>
constexpr int
CodeOf()
{
    if constexpr (I == std::tuple_size_v<ElemTypes>) {
        static_assert(kAlwaysFalse<T>, "not an element type");
        return -1;
    } else if constexpr (std::is_same_v<T, std::tuple_element_t<I, ElemTypes>>) {
        return static_cast<int>(I);
    } else {
        return CodeOf<T, I + 1>();
    }
}

// The conversion of an element to the printf argument its file line takes; the line's form
// must convert that argument ('g', 'd' or 'u').
template<typename T>
constexpr auto
PrintArg(T v)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v);
    } else if constexpr (sizeof(T) < sizeof(int) ||
                         (std::is_signed_v<T> && sizeof(T) == sizeof(int))) {
        return static_cast<int>(v);
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) == sizeof(unsigned)) {
        return static_cast<unsigned>(v);
    } else {
        static_assert(kAlwaysFalse<T>, "an ASCII file line of this type needs its own argument");
        return v;
    }
}

// The conversion character of a printf form, the last before its newline.
constexpr char
ConversionOf(const char *form)
{
    const char *p = form;
    while (p[0] && p[1] && p[1] != '\n') {
        p++;
    }
    return *p;
}

// One element type: its entry, checked against its C type, and its conversions.
template<typename T>
struct ElemTraits
{
    static constexpr int code = CodeOf<T>();
    static constexpr const TypeFacts &facts = kTypeFacts[code];

    static_assert(facts.size == sizeof(T), "the entry's size is its C type's");
    static_assert(facts.floating == std::is_floating_point_v<T>, "floating as its C type");
    static_assert(facts.isSigned == std::is_signed_v<T>, "signed as its C type");
    static_assert(facts.floating || facts.bits == std::numeric_limits<T>::digits,
                  "the value bits of its C type");
    static_assert(facts.floating ||
                    (facts.lowest == static_cast<double>(std::numeric_limits<T>::min()) &&
                     facts.highest == static_cast<double>(std::numeric_limits<T>::max())),
                  "the range of its C type");
    static_assert(!facts.floating ||
                    (facts.lowest == static_cast<double>(std::numeric_limits<T>::lowest()) &&
                     facts.highest == static_cast<double>(std::numeric_limits<T>::max())),
                  "the range of its C type");
    static_assert(ConversionOf(facts.fileLine) ==
                    (std::is_floating_point_v<decltype(PrintArg(T{}))> ? 'g'
                     : std::is_signed_v<decltype(PrintArg(T{}))>       ? 'd'
                                                                       : 'u'),
                  "the file line's form converts what PrintArg gives");

    static double ToDouble(T v) { return static_cast<double>(v); }

    static T FromDouble(double v)
    {
        constexpr Conversion kHow = facts.conversion;
        if constexpr (kHow == Conversion::kExact) {
            static_assert(std::is_same_v<T, double>, "only a double takes a double as it is");
            return v;
        } else if constexpr (kHow == Conversion::kRound) {
            static_assert(std::is_floating_point_v<T>, "rounding is for floating types");
            return static_cast<T>(v);
        } else if constexpr (kHow == Conversion::kTruncateOrLow) {
            static_assert(std::is_signed_v<T> && sizeof(T) < 8, "the bounds are exact doubles");
            if (v > facts.lowest - 1.0 && v < facts.highest + 1.0) {
                return static_cast<T>(v);
            }
            return std::numeric_limits<T>::min();
        } else if constexpr (kHow == Conversion::kTruncateAndWrap) {
            static_assert(std::is_unsigned_v<T> && sizeof(T) <= 8, "wraps below 2^64");
            if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) {
                return static_cast<T>(static_cast<uint64_t>(static_cast<int64_t>(v)));
            }
            return 0;
        } else {
            static_assert(kAlwaysFalse<T>, "a conversion without a rule");
        }
    }

    // The Tcl value an element reads back as: a double for a floating type, an integer when
    // the type's values fit an int, a wide integer otherwise.
    static Tcl_Obj *NewObj(T v)
    {
        if constexpr (std::is_floating_point_v<T>) {
            return Tcl_NewDoubleObj(static_cast<double>(v));
        } else if constexpr (sizeof(T) < sizeof(int) ||
                             (std::is_signed_v<T> && sizeof(T) == sizeof(int))) {
            return Tcl_NewIntObj(static_cast<int>(v));
        } else if constexpr (sizeof(T) < sizeof(Tcl_WideInt) ||
                             (std::is_signed_v<T> && sizeof(T) == sizeof(Tcl_WideInt))) {
            return Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v));
        } else {
            static_assert(kAlwaysFalse<T>, "no Tcl integer holds this type");
        }
    }

    // Formats the element's line of an ASCII tensor file into out (at least 64 bytes); returns
    // its length.
    static int FileLine(char *out, T v)
    {
        return std::snprintf(out, 64, facts.fileLine, PrintArg(v));
    }
};

// Every row of the tables stands at its code, and every C type has its entry.
template<size_t... I>
constexpr bool
EntriesInCodeOrder(std::index_sequence<I...>)
{
    return ((kTypeFacts[I].code == static_cast<int>(I) &&
             ElemTraits<ElemOf<static_cast<int>(I)>>::code == static_cast<int>(I) &&
             kTypeFacts[I].asciiCode == 2 * static_cast<int>(I) &&
             kTypeFacts[I].binaryCode == 2 * static_cast<int>(I) + 1) &&
            ...);
}
static_assert(EntriesInCodeOrder(std::make_index_sequence<kTypeCount>{}),
              "kTypeFacts and ElemTypes list the element types in code order");
static_assert(kTypeFacts[kTypeCount - 1].binaryCode <= 99, "file codes are two digits");

// The script names in code order, closed by a null for Tcl's word lookups.
template<size_t... I>
constexpr std::array<const char *, sizeof...(I) + 1>
NamesOf(std::index_sequence<I...>)
{
    return { { kTypeFacts[I].name..., nullptr } };
}
inline constexpr std::array<const char *, kTypeCount + 1> kTypeNames =
  NamesOf(std::make_index_sequence<kTypeCount>{});

// The facts of a type code; an impossible code aborts.
inline const TypeFacts &
FactsOf(int type)
{
    if (type < 0 || type >= kTypeCount) {
        Panic("Invalid tensor type %1d\n", type);
    }
    return kTypeFacts[type];
}

// Calls f(T{}) with the element type of the code; an unknown code aborts.
template<int I = 0, typename F>
decltype(auto)
DispatchType(int type, F &&f)
{
    if constexpr (I + 1 < kTypeCount) {
        if (type != I) {
            return DispatchType<I + 1>(type, std::forward<F>(f));
        }
    } else {
        if (type != I) {
            Panic("Invalid tensor type %1d\n", type);
        }
    }
    return f(ElemOf<I>{});
}

} // namespace ostrel

#endif
