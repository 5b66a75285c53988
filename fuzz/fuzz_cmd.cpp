// fuzz_cmd.cpp --
//
//	libFuzzer target over whole commands: the input's bytes are decoded, a few at a time, into
//	a short sequence of tensor commands drawn from a small grammar of every command word,
//	subcommand, operator, operand keyword, section form, element type and edge value, and run
//	one after the other in one interpreter over a fixed set of small tensors made afresh for
//	every input. After each step every tensor's block must lie inside its allocation (its first
//	and last byte are read, so the sanitizers see any block shorter than its shape says), and a
//	step that failed, or one that only reads, must have left every tensor as it was: type, shape
//	and bytes. A step may carry another, run from inside it by a registered apply function or by
//	a trace on the array that "put into" sets, to delete, rename or restructure tensors while
//	they are in use.
//
//	Run on a copy of fuzz/corpus/cmd with -max_len=512 -rss_limit_mb=2048 (no dictionary: the
//	input is choices, not text). FUZZ_CMD_TRACE=1 prints each step of an input as a script.

#include "fuzz.hpp"

#include "ostrel.h"
#include "ostrelTraits.hpp"

#include <tcl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Single allocations above this size fail (return null) instead of ending the run: huge shapes
// must meet the allocation message, and memory stays bounded whatever the input asks for.
extern "C" const char *
__asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=256:detect_leaks=1";
}

namespace {

// The shared tensors, a larger one and a scalar variable that "put into" cannot use.
const char kSetUp[] = R"(
    ostrel::create M -type short -size {9 10}
    M sequence
    set scal 1
    trace add variable arr write fuzzhook
)";

const char kTearDown[] = R"(
    foreach t [info commands ::*] {if {[ostrel::exists $t]} {rename $t {}}}
    unset -nocomplain arr scal
)";

// Names a step may give a tensor; only these are ever tensors.
const char *const kNames[] = { "A", "B", "C", "v", "w", "u", "n", "s", "x", "z", "Z", "M", "T" };
constexpr int kNameCount = sizeof(kNames) / sizeof(kNames[0]);

// Tensors with more elements than this are deleted after a step, so that steps stay quick.
constexpr int64_t kMaxKept = 1 << 16;

// The type words: the name of each element type, then two the library refuses.
struct TypeWords
{
    const char *words[ostrel::kTypeCount + 2];
};
template<size_t... I>
constexpr TypeWords
TypeWordsOf(std::index_sequence<I...>)
{
    return { { ostrel::kTypeFacts[I].name..., "Double", "dou" } };
}
constexpr TypeWords kTypes = TypeWordsOf(std::make_index_sequence<ostrel::kTypeCount>{});

const char *const kNumbers[] = {
    "0",          "1",          "-1",          "2",           "3",
    "2.5",        "-1.5",       "0.5",         "300.7",       "255",
    "256",        "65535",      "65536",       "4294967295",  "4294967296",
    "2147483647", "2147483648", "-2147483648", "-2147483649", "9223372036854775808",
    "1e30",       "1e308",      "-1e308",      "1e309",       "1e-320",
    "Inf",        "-Inf",       "NaN",         "0x10",        "abc",
    "",           " 7 ",
};

const char *const kDimLists[] = {
    "",
    "0",
    "1",
    "2",
    "3",
    "2 3",
    "3 2",
    "6",
    "3 3",
    "9 10",
    "2 0 3",
    "2 2 2",
    "1 1",
    "3 0",
    "-1",
    "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1",
    "1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1",
    "65536 32768",
    "65536 65536",
    "1073741824 4",
    "2147483647 2",
    "46341 46341",
    "536870912 4",
    "268435456 8",
    "4 4 4 4",
    "a",
    "1 {2}",
    "{",
};

const char *const kLists[] = {
    "",
    "5",
    "1 2 3",
    "{1 2} {3 4}",
    "{1 2 3} {4 5 6} {7 8 9}",
    "{1 2} {3}",
    "1 {2 3}",
    "{}",
    "{} {}",
    "a b",
    "1e400 2",
    "{{1}}",
    "{",
    "-1 256 1e30",
    "NaN 1",
    "2.9 0.2",
    "0 1 2 3 4 5 6 7 8",
    "{{{{{{{{{{{{{{{{1}}}}}}}}}}}}}}}}",
    "{1 2} {3 4} {5 6}",
    "{1.5 -2} {0 4} {8 1e30}",
    "4 3 2 1",
};

const char *const kIndexValues[] = { "0",           "1",          "2",           "3",   "4",
                                     "5",           "8",          "9",           "-1",  "15",
                                     "16",          "2147483647", "-2147483648", "x",   "end",
                                     "end-1",       "end+1",      "1+1",         "0-1", "end-x",
                                     "2147483647+1" };

const char *const kDims[] = { "0",   "1",    "2",   "3",    "15",     "16",      "-1",
                              "row", "rows", "col", "cols", "column", "columns", "foo" };

const char *const kOperators[] = { "=", "+=", "-=", "*=", "/=", "==", "!=", "<",
                                   ">", "<=", ">=", "=>", "=<", "!",  "foo" };

const char *const kComparisons[] = { "<", ">", "<=", ">=", "==", "!=", "=", "!" };

const char *const kPutConditions[] = { "true", "==", "!=", ">", ">=", "<", "<=", "=" };

const char *const kFunctions[] = { "sin", "sqrt", "log",  "floor",  "fabs",
                                   "exp", "hook", "hook", "nosuch", "" };

const char *const kIndexNames[] = { "i", "j", "k", "l" };

const char *const kRanges[] = { "",       "=0",       "=1",         "=2",   "=end",
                                "=0:end", "=0:end:2", "=end:0:-1",  "=1:0", "=0:2:0",
                                "=(0,2)", "=(1,)",    "=(0:1,end)", "=5",   "=0:9",
                                "=-1",    "=0:1:-",   "=(",         "=1.5", "=0:end:-1" };

// Hands out the input a byte at a time; zeros once it is used up.
class Input
{
  public:
    Input(const uint8_t *data, size_t size)
      : data_(data)
      , size_(size)
    {
    }
    bool Done() const { return pos_ >= size_; }
    unsigned Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    int Pick(int n) { return static_cast<int>(Byte() % static_cast<unsigned>(n)); }
    bool Chance(int percent) { return !Done() && Pick(100) < percent; }
    template<size_t N>
    const char *From(const char *const (&table)[N])
    {
        return table[Pick(static_cast<int>(N))];
    }
    const char *One(std::initializer_list<const char *> words)
    {
        return words.begin()[Pick(static_cast<int>(words.size()))];
    }

  private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// One tensor as it stood before a step.
struct Snapshot
{
    bool exists = false;
    int type = 0, order = 0;
    int dims[MAX_TENSOR_ORDER] = {};
    std::string bytes;
};

int64_t
ElementCount(const Tensor *t)
{
    int64_t count = 1;
    for (int k = 0; k < t->order; k++) {
        count *= t->dims[k];
    }
    return count;
}

[[noreturn]] void
Die(const char *what, const char *name, const std::string &script)
{
    std::fprintf(stderr, "fuzz_cmd: %s (tensor \"%s\") after: %s\n", what, name, script.c_str());
    std::abort();
}

// Checks one tensor's record and touches both ends of its block.
void
CheckRecord(const Tensor *t, const char *name, const std::string &script)
{
    if (t->type < 0 || t->type > 5 || t->order < 0 || t->order > MAX_TENSOR_ORDER) {
        Die("bad type or order", name, script);
    }
    int64_t count = 1;
    for (int k = 0; k < t->order; k++) {
        if (t->dims[k] < 0) {
            Die("negative extent", name, script);
        }
        count *= t->dims[k];
        if (count >= (int64_t{ 1 } << 31)) {
            Die("element count beyond 32 bits", name, script);
        }
    }
    int64_t bytes = count * Ostrel_ElemSize(t->type);
    if (bytes >= (int64_t{ 1 } << 31)) {
        Die("byte size beyond 32 bits", name, script);
    }
    if ((t->data == nullptr) != (count == 0)) {
        Die("block present exactly when the tensor has elements: violated", name, script);
    }
    if (t->data) {
        const volatile char *p = static_cast<const volatile char *>(t->data);
        char first = p[0], last = p[bytes - 1];
        (void)first;
        (void)last;
    }
}

Snapshot
Take(Tcl_Interp *interp, const char *name)
{
    Snapshot s;
    const Tensor *t = Ostrel_Lookup(interp, name);
    if (!t) {
        return s;
    }
    s.exists = true;
    s.type = t->type;
    s.order = t->order;
    std::memcpy(s.dims, t->dims, sizeof(s.dims));
    if (t->data) {
        s.bytes.assign(static_cast<const char *>(t->data),
                       static_cast<size_t>(ElementCount(t) * Ostrel_ElemSize(t->type)));
    }
    return s;
}

bool
Same(Tcl_Interp *interp, const char *name, const Snapshot &s)
{
    const Tensor *t = Ostrel_Lookup(interp, name);
    if (!t || !s.exists) {
        return !t && !s.exists;
    }
    if (t->type != s.type || t->order != s.order ||
        std::memcmp(t->dims, s.dims, sizeof(int) * static_cast<size_t>(s.order)) != 0) {
        return false;
    }
    size_t bytes = t->data ? static_cast<size_t>(ElementCount(t) * Ostrel_ElemSize(t->type)) : 0;
    return bytes == s.bytes.size() &&
           (bytes == 0 || std::memcmp(t->data, s.bytes.data(), bytes) == 0);
}

// Runs the words as one command, each word one argument.
int
EvalWords(Tcl_Interp *interp, const std::vector<std::string> &words)
{
    std::vector<Tcl_Obj *> objv;
    for (const std::string &s : words) {
        objv.push_back(Tcl_NewStringObj(s.data(), static_cast<int>(s.size())));
        Tcl_IncrRefCount(objv.back());
    }
    int code = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(), 0);
    for (Tcl_Obj *o : objv) {
        Tcl_DecrRefCount(o);
    }
    return code;
}

std::string Joined(const std::vector<std::string> &words);

// A step run from inside another: from the function "hook" that apply calls, or from the write
// trace on the array that "put into" sets. It runs once, at the first call.
std::string pendingHook;

void
RunHook()
{
    if (!pendingHook.empty()) {
        std::string script;
        script.swap(pendingHook);
        Tcl_Eval(FuzzInterp(), script.c_str());
    }
}

double
HookFunc(double x)
{
    RunHook();
    return x + 1.0;
}

int
HookCmd(ClientData, Tcl_Interp *, int, Tcl_Obj *const[])
{
    RunHook();
    return TCL_OK;
}

// Builds the words of one step.
class Step
{
  public:
    Step(Tcl_Interp *interp, Input &in, bool nested = false)
      : interp_(interp)
      , in_(in)
      , nested_(nested)
    {
    }

    // The step to run from inside this one, if any.
    std::string hook;

    // Decodes one step; false when it may run several expression statements, whose failure
    // keeps the effects of those before it.
    bool Build(std::vector<std::string> &words);

  private:
    const char *Name() { return in_.From(kNames); }
    const Tensor *Find(const char *name) { return Ostrel_Lookup(interp_, name); }
    std::string Number() { return in_.From(kNumbers); }
    std::string Section(const char *name);
    std::string IndexList(int order);
    std::string Permutation(int n);
    std::string Nested();
    std::string ExprSection();
    std::string ExprExpression(int depth);
    void Operand(std::vector<std::string> &w);
    void TensorCmd(std::vector<std::string> &w);
    void CreateCmd(std::vector<std::string> &w);
    bool ExprCmd(std::vector<std::string> &w);

    void Hook();

    Tcl_Interp *interp_;
    Input &in_;
    bool nested_;
};

// Now and then a step for the hook to run: anything but another hook.
void
Step::Hook()
{
    if (nested_ || !in_.Chance(50)) {
        return;
    }
    std::vector<std::string> words;
    Step inner(interp_, in_, true);
    inner.Build(words);
    hook = Joined(words);
}

// A cross-section for the named tensor: mostly one item per index, each a whole index, one
// position or a range, with edge positions; sometimes the wrong count or a malformed item.
std::string
Step::Section(const char *name)
{
    const Tensor *t = Find(name);
    int order = t ? t->order : in_.Pick(4);
    switch (in_.Pick(16)) {
    case 0:
        order += 1;
        break;
    case 1:
        order = order > 0 ? order - 1 : 1;
        break;
    case 2:
        return in_.Chance(50) ? "{" : "{1 2 3}";
    default:
        break;
    }
    std::string spec;
    for (int k = 0; k < order; k++) {
        int d = t && k < t->order ? t->dims[k] : 3;
        auto pos = [&]() -> std::string {
            switch (in_.Pick(8)) {
            case 0:
                return "0";
            case 1:
                return std::to_string(d - 1);
            case 2:
                return std::to_string(d);
            case 3:
                return in_.From(kIndexValues);
            default:
                return std::to_string(d > 0 ? in_.Pick(d) : 0);
            }
        };
        if (k > 0) {
            spec += ' ';
        }
        switch (in_.Pick(5)) {
        case 0:
        case 1:
            spec += '*';
            break;
        case 2:
            spec += pos();
            break;
        default:
            spec += '{' + pos() + ' ' + pos() + '}';
            break;
        }
    }
    return spec;
}

// A list of index or slice numbers around the given order, or the name of a tensor.
std::string
Step::IndexList(int order)
{
    if (in_.Chance(10)) {
        return Name();
    }
    if (in_.Chance(5)) {
        return "{";
    }
    if (in_.Chance(35)) {
        return Permutation(order);
    }
    int n = in_.Pick(order + 3);
    std::string list;
    for (int i = 0; i < n; i++) {
        if (i > 0) {
            list += ' ';
        }
        list += in_.Chance(70) ? std::to_string(in_.Pick(order + 2)) : in_.From(kIndexValues);
    }
    return list;
}

// The numbers 0 ... n-1 in an order the input picks.
std::string
Step::Permutation(int n)
{
    std::vector<int> items;
    for (int i = 0; i < n && i < 64; i++) {
        items.push_back(i);
    }
    std::string list;
    while (!items.empty()) {
        size_t i = static_cast<size_t>(in_.Pick(static_cast<int>(items.size())));
        list += (list.empty() ? "" : " ") + std::to_string(items[i]);
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return list;
}

// The index number a dimension word names, or -1.
int
DimNumber(const std::string &word)
{
    if (word == "row" || word == "rows") {
        return 0;
    }
    if (word.compare(0, 3, "col") == 0) {
        return 1;
    }
    return word.find_first_not_of("0123456789") == std::string::npos ? std::stoi(word) : -1;
}

// A nested list: a literal, or a pool tensor's value (or a section of it) read back.
std::string
Step::Nested()
{
    if (in_.Chance(60)) {
        return in_.From(kLists);
    }
    const char *name = Name();
    if (!Find(name)) {
        return "1 2";
    }
    std::vector<std::string> w = { name };
    if (in_.Chance(40)) {
        w.push_back("section");
        w.push_back(Section(name));
    }
    std::string value = "1 2";
    if (EvalWords(interp_, w) == TCL_OK) {
        value = Tcl_GetStringResult(interp_);
    }
    Tcl_ResetResult(interp_);
    return value;
}

// The operand keyword and its words, appended to w.
void
Step::Operand(std::vector<std::string> &w)
{
    const char *name;
    switch (in_.Pick(12)) {
    case 0:
    case 1:
    case 2:
        w.push_back("scalar");
        w.push_back(Number());
        if (in_.Chance(5)) {
            w.push_back(Number());
        }
        break;
    case 3:
        w.push_back("array");
        w.push_back(Nested());
        if (in_.Chance(5)) {
            w.push_back(Nested());
        }
        break;
    case 4:
    case 5:
        w.push_back("tensor");
        name = Name();
        w.push_back(name);
        if (in_.Chance(50)) {
            w.push_back(in_.Chance(90) ? "section" : "sect");
            if (in_.Chance(95)) {
                w.push_back(Section(name));
            }
        }
        break;
    case 6:
        w.push_back(in_.Chance(50) ? "file" : "channel");
        w.push_back(in_.Chance(50) ? "/nonexistent/t" : "stdin");
        break;
    case 7:
        w.push_back("contraction");
        name = Name();
        w.push_back(name);
        w.push_back(IndexList(Find(name) ? Find(name)->order : 2));
        break;
    case 8:
        w.push_back("multensor");
        w.push_back(Name());
        w.push_back(Name());
        w.push_back(in_.Chance(50) ? std::to_string(in_.Pick(3)) + ' ' + std::to_string(in_.Pick(3))
                                   : IndexList(2));
        break;
    case 9:
        w.push_back("outer");
        w.push_back(Name());
        w.push_back(Name());
        break;
    case 10:
        w.push_back("boolean");
        name = Name();
        w.push_back(name);
        if (in_.Chance(40)) {
            w.push_back("section");
            w.push_back(Section(name));
        }
        w.push_back(in_.From(kComparisons));
        if (in_.Chance(50)) {
            w.push_back("scalar");
            w.push_back(Number());
        } else {
            w.push_back(in_.Chance(95) ? "tensor" : "tens");
            name = Name();
            w.push_back(name);
            if (in_.Chance(40)) {
                w.push_back("section");
                w.push_back(Section(name));
            }
        }
        break;
    default:
        w.push_back(in_.Chance(50) ? "bogus" : Name());
        break;
    }
    // Now and then a word too few.
    if (in_.Chance(4) && w.size() > 1) {
        w.pop_back();
    }
}

// A tensor command: introspection, a structural change, or a section subcommand or operator.
void
Step::TensorCmd(std::vector<std::string> &w)
{
    const char *name = Name();
    const Tensor *t = Find(name);
    int order = t ? t->order : 2;
    w.push_back(name);
    int form = in_.Pick(24);
    switch (form) {
    case 0:
        w.push_back(in_.One({ "order", "type", "is_empty", "dimensions" }));
        if (in_.Chance(10)) {
            w.push_back("x");
        }
        return;
    case 1:
        w.push_back(in_.Chance(50) ? "flipindices" : "permuteindices");
        w.push_back(IndexList(order));
        return;
    case 2:
        w.push_back("reshape");
        w.push_back(in_.From(kDimLists));
        return;
    case 3:
    case 4:
    case 5: {
        w.push_back(in_.One({ "swap", "permute", "delete" }));
        w.push_back(in_.From(kDims));
        int q = DimNumber(w.back());
        int d = t && q >= 0 && q < t->order ? t->dims[q] : 3;
        if (in_.Chance(50) && d > 0) {
            // A list that passes the checks, or nearly.
            std::string list = Permutation(d);
            if (w[w.size() - 2] != "permute") {
                list = list.substr(0, list.find(' ', list.find(' ') + 1));
            }
            w.push_back(list);
        } else {
            w.push_back(IndexList(d));
        }
        return;
    }
    case 6:
        w.push_back("insert");
        w.push_back(in_.One({ "0", "1", "2", "3", "-1", "100", "2147483647", "x" }));
        w.push_back(in_.From(kDims));
        w.push_back(in_.One({ "before", "after", "middle" }));
        w.push_back(in_.From(kIndexValues));
        if (in_.Chance(30)) {
            w.back() = "end";
        }
        return;
    default:
        break;
    }
    if (in_.Chance(50)) {
        w.push_back("section");
        if (in_.Chance(97)) {
            w.push_back(Section(name));
        }
    }
    switch (in_.Pick(18)) {
    case 0:
        return; // read back
    case 1:
        w.push_back(in_.Chance(50) ? "write" : "writechannel");
        if (in_.Chance(90)) {
            w.push_back(w[w.size() - 1] == "write" ? "/nonexistent/t" : "stdin");
        }
        if (in_.Chance(50)) {
            w.push_back(in_.One({ "binary", "ascii", "text", "xml" }));
        }
        return;
    case 2:
        w.push_back("minmax");
        if (in_.Chance(60)) {
            w.push_back(in_.Chance(90) ? "-indices" : "-index");
        }
        if (in_.Chance(10)) {
            w.push_back("x");
        }
        return;
    case 3:
        w.push_back("saturate");
        w.push_back(Number());
        if (in_.Chance(95)) {
            w.push_back(Number());
        }
        return;
    case 4:
        w.push_back("substitute");
        w.push_back(in_.Chance(50) ? std::string(Name()) : Nested());
        return;
    case 5:
        w.push_back(in_.Chance(95) ? "sequence" : "scalar");
        return;
    case 6:
        w.push_back("apply");
        if (in_.Chance(95)) {
            w.push_back(in_.From(kFunctions));
            Hook();
        }
        if (in_.Chance(5)) {
            w.push_back("cos");
        }
        return;
    case 7:
        w.push_back("put");
        w.push_back(in_.Chance(95) ? "into" : "onto");
        w.push_back(in_.Chance(80) ? "arr" : "scal");
        Hook();
        if (in_.Chance(40)) {
            w.push_back("if");
            w.push_back(in_.From(kPutConditions));
            w.push_back(Number());
        }
        for (int i = 0; i < 3 && in_.Chance(30); i++) {
            w.push_back(in_.Chance(95) ? "-offset" : "-off");
            w.push_back(IndexList(order));
        }
        return;
    case 8:
    case 9:
        w.push_back("listindices");
        if (in_.Chance(40)) {
            w.push_back(IndexList(order));
        }
        if (in_.Chance(95)) {
            w.push_back("where");
        }
        w.push_back(in_.From(kComparisons));
        Operand(w);
        return;
    case 10:
        w.push_back("count");
        if (in_.Chance(85)) {
            w.push_back(in_.Chance(95) ? "where" : "when");
            w.push_back(in_.From(kComparisons));
            Operand(w);
        }
        return;
    case 11:
        w.push_back("histogram");
        if (in_.Chance(10)) {
            w.push_back("x");
        }
        return;
    default:
        w.push_back(in_.From(kOperators));
        Operand(w);
        return;
    }
}

// ostrel::create with a few options, now and then one without its value.
void
Step::CreateCmd(std::vector<std::string> &w)
{
    w.push_back("ostrel::create");
    // Mostly a name that is free.
    std::vector<const char *> free;
    for (const char *name : kNames) {
        if (!Find(name)) {
            free.push_back(name);
        }
    }
    if (in_.Chance(10)) {
        w.push_back("#auto");
    } else if (!free.empty() && in_.Chance(70)) {
        w.push_back(free[static_cast<size_t>(in_.Pick(static_cast<int>(free.size())))]);
    } else {
        w.push_back(in_.Chance(90) ? Name() : "set");
    }
    int options = in_.Chance(10) ? 0 : 1 + in_.Pick(3);
    for (int i = 0; i < options; i++) {
        const char *source;
        switch (in_.Pick(10)) {
        case 8:
            // A copy, of a section now and then, which may name a tensor that is not there.
            source = Name();
            w.push_back("-from");
            w.push_back(source);
            if (in_.Chance(50)) {
                w.push_back("-section");
                w.push_back(Section(source));
            }
            break;
        case 9:
            w.push_back("-section");
            w.push_back(Section(Name()));
            break;
        case 0:
        case 1:
            w.push_back("-type");
            w.push_back(in_.From(kTypes.words));
            break;
        case 2:
        case 3:
            w.push_back("-size");
            w.push_back(in_.From(kDimLists));
            break;
        case 4:
        case 5:
            w.push_back("-initial");
            w.push_back(Nested());
            break;
        case 6:
            w.push_back(in_.Chance(50) ? "-initfile" : "-initchannel");
            w.push_back(in_.Chance(50) ? "/nonexistent/t" : "stdout");
            break;
        default:
            w.push_back("-bogus");
            break;
        }
        if (in_.Chance(5)) {
            w.pop_back();
        }
    }
}

// A tensor reference with named indices and ranges.
std::string
Step::ExprSection()
{
    std::string s = in_.Chance(95) ? Name() : "3";
    s += '(';
    int n = in_.Pick(5);
    if (in_.Chance(2)) {
        n = 17;
    }
    for (int i = 0; i < n; i++) {
        if (i > 0) {
            s += ',';
        }
        s += in_.From(kIndexNames);
        if (in_.Chance(40)) {
            s += in_.From(kRanges);
        }
    }
    if (in_.Chance(97)) {
        s += ')';
    }
    return s;
}

std::string
Step::ExprExpression(int depth)
{
    std::string e;
    int terms = 1 + in_.Pick(3);
    for (int i = 0; i < terms; i++) {
        if (i > 0) {
            e += in_.One({ " + ", " - ", " * ", " / " });
        }
        switch (depth > 2 ? 0 : in_.Pick(6)) {
        case 0:
            e += in_.One({ "0", "1", "2.5", "1e308", "3", "1e-3" });
            break;
        case 1:
            e += "-" + ExprExpression(depth + 1);
            break;
        case 2:
            e += "(" + ExprExpression(depth + 1) + (in_.Chance(95) ? ")" : "");
            break;
        default:
            e += ExprSection();
            break;
        }
    }
    return e;
}

// ostrel::expr with one statement, now and then two; returns false for two.
bool
Step::ExprCmd(std::vector<std::string> &w)
{
    w.push_back("ostrel::expr");
    int statements = in_.Chance(85) ? 1 : 2;
    std::string script;
    for (int i = 0; i < statements; i++) {
        if (i > 0) {
            script += "; ";
        }
        script += ExprSection();
        script += in_.One({ " = ", " += ", " -= ", " *= ", " /= ", " == " });
        script += ExprExpression(0);
    }
    if (in_.Chance(3)) {
        script += in_.One({ ";", ";;", " ^", " .5" });
    }
    w.push_back(script);
    return statements == 1;
}

bool
Step::Build(std::vector<std::string> &w)
{
    switch (in_.Pick(10)) {
    case 0:
        CreateCmd(w);
        return true;
    case 1:
        return ExprCmd(w);
    case 2:
        w.push_back("rename");
        w.push_back(Name());
        w.push_back(in_.Chance(50) ? "" : (in_.Chance(90) ? Name() : "set"));
        return true;
    case 3:
        w.push_back("ostrel::exists");
        w.push_back(Name());
        if (in_.Chance(5)) {
            w.push_back("x");
        }
        return true;
    default:
        TensorCmd(w);
        return true;
    }
}

// True for a step that must change no tensor even when it succeeds: reading a tensor or a
// section back, introspection, comparisons, searches, exports and writes.
bool
ReadOnly(const std::vector<std::string> &w)
{
    if (w[0] == "ostrel::exists") {
        return true;
    }
    bool tensorCmd = false;
    for (const char *name : kNames) {
        tensorCmd = tensorCmd || w[0] == name;
    }
    if (!tensorCmd) {
        return false;
    }
    size_t p = w.size() > 1 && w[1] == "section" ? 3 : 1;
    if (p >= w.size()) {
        return true;
    }
    for (const char *word : { "order",
                              "type",
                              "is_empty",
                              "dimensions",
                              "minmax",
                              "put",
                              "listindices",
                              "count",
                              "histogram",
                              "write",
                              "writechannel",
                              "==",
                              "!=",
                              "<",
                              ">",
                              "<=",
                              ">=" }) {
        if (w[p] == word) {
            return true;
        }
    }
    return false;
}

std::string
Joined(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &word : words) {
        if (!s.empty()) {
            s += ' ';
        }
        bool plain = !word.empty() && word.find_first_of(" {}\\\"[]$;") == std::string::npos;
        s += plain ? word : '{' + word + '}';
    }
    return s;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // With FUZZ_CMD_TRACE set, every step is printed as a script with its outcome, so that a
    // finding can be replayed from a test.
    static const bool trace = std::getenv("FUZZ_CMD_TRACE") != nullptr;
    Tcl_Interp *interp = FuzzInterp();
    static const bool hooked = [interp] {
        Ostrel_AddApplyFunc(const_cast<char *>("hook"), HookFunc);
        Tcl_CreateObjCommand(interp, "fuzzhook", HookCmd, nullptr, nullptr);
        return true;
    }();
    (void)hooked;
    FuzzRun(interp, kFuzzTensors);
    FuzzRun(interp, kSetUp);
    Input in(data, size);
    for (int step = 0; step < 24 && !in.Done(); step++) {
        std::vector<std::string> words;
        Step decoded(interp, in);
        bool checkFailure = decoded.Build(words);
        bool readOnly = ReadOnly(words);
        // What a hook does is not the step's own doing.
        pendingHook = decoded.hook;
        if (!pendingHook.empty()) {
            checkFailure = readOnly = false;
        }
        std::string script = Joined(words);

        Snapshot before[kNameCount];
        for (int i = 0; i < kNameCount; i++) {
            before[i] = Take(interp, kNames[i]);
        }
        int code = EvalWords(interp, words);
        pendingHook.clear();
        if (trace) {
            std::fprintf(stderr,
                         "%s%s%s%s\n  -> %s %s\n",
                         decoded.hook.empty() ? "" : "# hook: ",
                         decoded.hook.c_str(),
                         decoded.hook.empty() ? "" : "\n",
                         script.c_str(),
                         code == TCL_OK ? "ok" : "error",
                         Tcl_GetStringResult(interp));
        }
        if (code != TCL_OK && code != TCL_ERROR) {
            Die("a return code other than TCL_OK or TCL_ERROR", "", script);
        }
        for (int i = 0; i < kNameCount; i++) {
            if (const Tensor *t = Ostrel_Lookup(interp, kNames[i])) {
                CheckRecord(t, kNames[i], script);
            }
            if (code == TCL_ERROR && checkFailure && !Same(interp, kNames[i], before[i])) {
                std::fprintf(stderr, "message: %s\n", Tcl_GetStringResult(interp));
                Die("a failed step changed a tensor", kNames[i], script);
            }
            if (code == TCL_OK && readOnly && !Same(interp, kNames[i], before[i])) {
                Die("a step that only reads changed a tensor", kNames[i], script);
            }
        }
        // ostrel::create returns the name; a tensor made under #auto is checked and deleted at
        // once, so that only the pool's names are kept from step to step.
        if (code == TCL_OK && words.size() > 1 && words[0] == "ostrel::create") {
            std::string made = Tcl_GetStringResult(interp);
            const Tensor *t = Ostrel_Lookup(interp, made.c_str());
            if (!t || (words[1] != "#auto" && made != words[1])) {
                Die("ostrel::create returned another name", made.c_str(), script);
            }
            CheckRecord(t, made.c_str(), script);
            if (words[1] == "#auto") {
                Tcl_DeleteCommand(interp, made.c_str());
            }
        }
        for (const char *name : kNames) {
            const Tensor *t = Ostrel_Lookup(interp, name);
            if (t && ElementCount(t) > kMaxKept) {
                Tcl_DeleteCommand(interp, name);
            }
        }
        Tcl_ResetResult(interp);
    }
    FuzzRun(interp, kTearDown);
    Tcl_ResetResult(interp);
    return 0;
}
