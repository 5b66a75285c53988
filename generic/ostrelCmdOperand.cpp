// ostrelCmdOperand.cpp --
//
//	The operator forms of the tensor command and their operands, "listindices" and "count",
//	and the "histogram", "minmax" and "put" section subcommands. Everything here reads words,
//	builds arguments and reports argument errors; the element loops live in the operations
//	files. Every check comes before the one call that changes or reads the target, so a
//	refused command changes nothing.

#include "ostrelHooks.hpp"
#include "ostrelIO.hpp"
#include "ostrelOwn.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

#include <algorithm>

namespace ostrel {

namespace {

// An operator word: its class and the code handed to the operation.
struct OperatorWord
{
    const char *word;
    bool assigns; // "=", "+=", ...: changes the section; otherwise a comparison
    int code;     // arithmetic code for assignments, comparison code otherwise
};

// The operator words of the tensor command.
constexpr OperatorWord kOperators[] = {
    { "=", true, 'c' },  { "+=", true, '+' },  { "-=", true, '-' },  { "*=", true, '*' },
    { "/=", true, '/' }, { "==", false, '=' }, { "!=", false, '!' }, { "<", false, '<' },
    { ">", false, '>' }, { "<=", false, 'l' }, { ">=", false, 'g' }
};

// Reads an operator word; null for any other word.
const OperatorWord *
ParseOperator(Tcl_Obj *wordPtr)
{
    return FindRow(kOperators, wordPtr);
}

// The six comparison words, for explanations.
constexpr const char *kComparisonWords[] = { "==", "!=", "<", ">", "<=", ">=" };

// Reads one of the six comparison words into its code; false for any other word.
bool
ParseComparison(Tcl_Obj *wordPtr, int *code)
{
    const OperatorWord *op = ParseOperator(wordPtr);
    if (!op || op->assigns) {
        return false;
    }
    *code = op->code;
    return true;
}

} // namespace

int
ExplainNoTensor(Tcl_Interp *interp, Tcl_Obj *namePtr)
{
    Tcl_CmdInfo info;
    if (Tcl_GetCommandInfo(interp, Tcl_GetString(namePtr), &info)) {
        return Explain(interp, Quoted(namePtr), " is a command, but not a tensor");
    }
    return Explain(interp, "there is no command named ", Quoted(namePtr));
}

int
LookupTensor(Tcl_Interp *interp, Tcl_Obj *namePtr, Tensor **t)
{
    *t = Ostrel_Lookup(interp, Tcl_GetString(namePtr));
    if (!*t) {
        Fail(interp, kName, "No such tensor \"", namePtr, "\"");
        return ExplainNoTensor(interp, namePtr);
    }
    return TCL_OK;
}

namespace {

// The right-hand side of an operator: a number, or a tensor section that the operation reads.
// That is either a temporary built for this invocation or a section of a named tensor read in
// place.
struct Operand
{
    bool isScalar = false;
    double value = 0.0;
    ScratchTensor scratch;          // owns the block of a built operand
    Tensor *tensor = nullptr;       // what the operation reads
    int low[MAX_TENSOR_ORDER] = {}; // bounds of the section read
    int high[MAX_TENSOR_ORDER] = {};
    Tensor *into = nullptr; // the target, when "=" sets all of it: a product may go straight in
    bool direct = false;    // the product is already in the target

    // Reads the whole temporary.
    void UseScratch()
    {
        tensor = &scratch;
        WholeBounds(&scratch, low, high);
    }
};

// scalar value
int
ScalarOperand(Tcl_Interp *interp,
              Tensor *,
              bool,
              int objc,
              Tcl_Obj *const objv[],
              int k,
              Operand *op)
{
    if (Tcl_GetDoubleFromObj(interp, objv[k + 1], &op->value) != TCL_OK) {
        return ExplainNumber(interp, "the value of \"scalar\"", objv[k + 1]);
    }
    if (objc > k + 2) {
        Fail(interp, kArgs, "\"scalar\" keyword should be followed by only one argument");
        return ExplainExtraWords(interp, objv[k], objc, objv, k + 1, 1);
    }
    op->isScalar = true;
    return TCL_OK;
}

// array list
int
ArrayOperand(Tcl_Interp *interp,
             Tensor *,
             bool,
             int objc,
             Tcl_Obj *const objv[],
             int k,
             Operand *op)
{
    if (objc != k + 2) {
        Fail(interp, kArgs, "only a single argument must follow the \"array\" keyword");
        return ExplainExtraWords(interp, objv[k], objc, objv, k + 1, 1);
    }
    op->scratch.type = TENSOR_DOUBLE;
    if (OstrelGet(interp, objv[k + 1], &op->scratch) != TCL_OK) {
        return TCL_ERROR;
    }
    op->UseScratch();
    return TCL_OK;
}

// tensor name ?section spec?
//
// A section of another tensor is read in place. Only an assignment whose operand is a section
// of the target itself works on a copy, so that the section combines with its own old values.
int
TensorOperand(Tcl_Interp *interp,
              Tensor *target,
              bool assigns,
              int objc,
              Tcl_Obj *const objv[],
              int k,
              Operand *op)
{
    Tensor *named;
    if (LookupTensor(interp, objv[k + 1], &named) != TCL_OK) {
        return TCL_ERROR;
    }
    int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
    WholeBounds(named, low, high);
    if (objc > k + 2) {
        if (!WordIs(objv[k + 2], "section")) {
            Fail(interp, kArgs, "Only a \"section\" directive may follow a tensor operand");
            return Explain(interp,
                           "the word after tensor ",
                           Quoted(objv[k + 1]),
                           " is ",
                           Quoted(objv[k + 2]),
                           ", not \"section\"");
        }
        if (objc < k + 4) {
            Fail(interp, kArgs, "No section description follows \"section\" directive");
            return ExplainExtraWords(interp, objv[k + 2], objc, objv, k + 3, 1);
        }
        if (OstrelGetSectionIndex(interp, objv[k + 3], named, low, high) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    if (!assigns || named != target) {
        op->tensor = named;
        std::memcpy(op->low, low, sizeof(low));
        std::memcpy(op->high, high, sizeof(high));
        return TCL_OK;
    }
    ReducedShape shape = Reduce(named->order, low, high);
    op->scratch.type = named->type;
    op->scratch.order = shape.order;
    std::memcpy(op->scratch.dims, shape.dims, sizeof(shape.dims));
    if (Ostrel_AllocData(interp, &op->scratch) != TCL_OK) {
        return TCL_ERROR;
    }
    op->UseScratch();
    return OstrelCopySection(interp, &op->scratch, op->low, op->high, named, low, high);
}

// contraction name indexList
int
ContractionOperand(Tcl_Interp *interp,
                   Tensor *,
                   bool,
                   int objc,
                   Tcl_Obj *const objv[],
                   int k,
                   Operand *op)
{
    if (objc != k + 3) {
        Fail(interp,
             kArgs,
             "\"contraction\" keyword must be followed by a tensor name and a list of indices");
        return ExplainExtraWords(interp, objv[k], objc, objv, k + 1, 2);
    }
    Tensor *named;
    if (LookupTensor(interp, objv[k + 1], &named) != TCL_OK) {
        return TCL_ERROR;
    }
    IntList list;
    if (list.Split(interp, objv[k + 2]) != TCL_OK) {
        return TCL_ERROR;
    }
    int count = list.Count();
    if (count == 0) {
        Fail(interp, kIndex, "Empty index list");
        return Explain(interp, "the contraction of ", Quoted(objv[k + 1]), " names no index");
    }
    if (count > named->order) {
        Fail(interp, kIndex, "Length of index list is greater than tensor order");
        return Explain(interp,
                       "the list names ",
                       count,
                       " indices; ",
                       Quoted(objv[k + 1]),
                       " has order ",
                       named->order);
    }
    int indices[MAX_TENSOR_ORDER];
    if (list.Read(interp, indices) != TCL_OK) {
        return TCL_ERROR;
    }
    if (ContractInto(interp, named, count, indices, op->into, &op->scratch, &op->direct) !=
        TCL_OK) {
        return TCL_ERROR;
    }
    op->UseScratch();
    return TCL_OK;
}

// Finds the two tensors of a product, in order.
int
LookupPair(Tcl_Interp *interp, Tcl_Obj *const objv[], int k, Tensor *tensors[2])
{
    for (int i = 0; i < 2; i++) {
        if (LookupTensor(interp, objv[k + 1 + i], &tensors[i]) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    return TCL_OK;
}

// multensor nameA nameB indexPair
int
MultensorOperand(Tcl_Interp *interp,
                 Tensor *,
                 bool,
                 int objc,
                 Tcl_Obj *const objv[],
                 int k,
                 Operand *op)
{
    if (objc != k + 4) {
        Fail(interp,
             kArgs,
             "multensor operation must be followed by two tensor operands and a pair of indices");
        return Explain(interp, "\"multensor\" takes three words but ", objc - k - 1, " follow it");
    }
    Tensor *tensors[2];
    if (LookupPair(interp, objv, k, tensors) != TCL_OK) {
        return TCL_ERROR;
    }
    IntList list;
    if (list.Split(interp, objv[k + 3]) != TCL_OK) {
        return TCL_ERROR;
    }
    int count = list.Count();
    if (count != 2) {
        Fail(interp, kArgs, "tensors must be followed by a pair of indices");
        return Explain(interp,
                       "the index list ",
                       Quoted(objv[k + 3]),
                       " has ",
                       count,
                       count == 1 ? " item" : " items");
    }
    int indices[2];
    if (list.Read(interp, indices) != TCL_OK) {
        return TCL_ERROR;
    }
    if (MultiplyInto(interp, tensors, indices, op->into, &op->scratch, &op->direct) != TCL_OK) {
        return TCL_ERROR;
    }
    op->UseScratch();
    return TCL_OK;
}

// outer nameA nameB
int
OuterOperand(Tcl_Interp *interp,
             Tensor *,
             bool,
             int objc,
             Tcl_Obj *const objv[],
             int k,
             Operand *op)
{
    if (objc != k + 3) {
        Fail(interp, kArgs, "outer product operation must be followed by two tensor operands");
        return ExplainExtraWords(interp, objv[k], objc, objv, k + 1, 2);
    }
    Tensor *tensors[2];
    if (LookupPair(interp, objv, k, tensors) != TCL_OK) {
        return TCL_ERROR;
    }
    if (OuterInto(interp, tensors, op->into, &op->scratch, &op->direct) != TCL_OK) {
        return TCL_ERROR;
    }
    op->UseScratch();
    return TCL_OK;
}

// boolean name ?section spec? comparison (scalar number | tensor name2 ?section spec2?)
int
BooleanOperand(Tcl_Interp *interp,
               Tensor *,
               bool,
               int objc,
               Tcl_Obj *const objv[],
               int k,
               Operand *op)
{
    if (objc < k + 5) {
        Fail(interp,
             kArgs,
             "\"boolean\" clause syntax is \"boolean <tensor> ?<section>? "
             "<comparisonOp> <operand>\"");
        return Explain(interp,
                       "\"boolean\" takes at least four words but ",
                       objc - k - 1,
                       objc - k - 1 == 1 ? " follows it" : " follow it");
    }
    int i = k + 1;
    Tensor *source;
    if (LookupTensor(interp, objv[i++], &source) != TCL_OK) {
        return TCL_ERROR;
    }
    int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
    WholeBounds(source, low, high);
    // At least four words follow the keyword, so the cross-section and the comparison exist.
    if (WordIs(objv[i], "section")) {
        if (OstrelGetSectionIndex(interp, objv[i + 1], source, low, high) != TCL_OK) {
            return TCL_ERROR;
        }
        i += 2;
    }
    int code;
    if (!ParseComparison(objv[i++], &code)) {
        InstanceUsage(interp, objv[0]);
        return ExplainWord(interp, "comparison operator", objv[i - 1], TableOf(kComparisonWords));
    }
    if (i < objc && WordIs(objv[i], "scalar")) {
        if (objc != i + 2) {
            Fail(interp, kArgs, "\"scalar\" must be followed by a single number");
            return ExplainExtraWords(interp, objv[i], objc, objv, i + 1, 1);
        }
        double value;
        if (Tcl_GetDoubleFromObj(interp, objv[i + 1], &value) != TCL_OK) {
            return ExplainNumber(interp, "the value of \"scalar\"", objv[i + 1]);
        }
        if (OstrelBoolScalar(interp, source, low, high, code, value, &op->scratch) != TCL_OK) {
            return TCL_ERROR;
        }
        op->UseScratch();
        return TCL_OK;
    }
    if (i >= objc || !WordIs(objv[i], "tensor")) {
        Fail(interp, kArgs, "comparison operator must be followed by \"scalar\" or \"tensor\"");
        if (i >= objc) {
            return ExplainExtraWords(interp, objv[i - 1], objc, objv, i, 1);
        }
        constexpr const char *kBooleanOperands[] = { "scalar", "tensor" };
        return ExplainWord(interp, "operand keyword", objv[i], TableOf(kBooleanOperands));
    }
    if (++i >= objc) {
        Fail(interp, kArgs, "\"tensor\" must be followed by a tensor name");
        return ExplainExtraWords(interp, objv[i - 1], objc, objv, i, 1);
    }
    Tensor *other = Ostrel_Lookup(interp, Tcl_GetString(objv[i]));
    if (!other) {
        Fail(interp, kName, "\"", objv[i], "\" is not a tensor");
        return ExplainNoTensor(interp, objv[i]);
    }
    i++;
    int otherLow[MAX_TENSOR_ORDER], otherHigh[MAX_TENSOR_ORDER];
    WholeBounds(other, otherLow, otherHigh);
    if (i < objc && WordIs(objv[i], "section")) {
        if (i + 1 >= objc) {
            Fail(interp, kArgs, "\"section\" must be followed by a tensor cross-section");
            return ExplainExtraWords(interp, objv[i], objc, objv, i + 1, 1);
        }
        if (OstrelGetSectionIndex(interp, objv[i + 1], other, otherLow, otherHigh) != TCL_OK) {
            return TCL_ERROR;
        }
        i += 2;
    }
    if (i < objc) {
        Fail(interp, kArgs, "Extraneous arguments after tensor");
        return Explain(interp,
                       "the comparison's operand ends before ",
                       Quoted(objv[i]),
                       ", and ",
                       objc - i,
                       objc - i == 1 ? " word is left" : " words are left");
    }
    if (OstrelBoolTensor(
          interp, source, low, high, other, otherLow, otherHigh, code, &op->scratch) != TCL_OK) {
        return TCL_ERROR;
    }
    op->UseScratch();
    return TCL_OK;
}

// file name | channel name: a whole tensor read from a file or an open channel.
template<bool channel>
int
FileOperand(Tcl_Interp *interp, Tensor *, bool, int objc, Tcl_Obj *const objv[], int k, Operand *op)
{
    if (ReadFileOperand(interp, objc, objv, k, channel, &op->scratch) != TCL_OK) {
        return TCL_ERROR;
    }
    op->UseScratch();
    return TCL_OK;
}

// An operand keyword and the reader of the words after it. target is the tensor the operator
// works on and assigns tells whether the operation will write it; objv[k] is the keyword, and
// at least one word follows it.
struct OperandKeyword
{
    const char *word;
    int (*read)(Tcl_Interp *interp,
                Tensor *target,
                bool assigns,
                int objc,
                Tcl_Obj *const objv[],
                int k,
                Operand *op);
};

// The operand keywords.
constexpr OperandKeyword kOperandKeywords[] = {
    { "scalar", ScalarOperand },       { "array", ArrayOperand },
    { "tensor", TensorOperand },       { "file", FileOperand<false> },
    { "channel", FileOperand<true> },  { "contraction", ContractionOperand },
    { "multensor", MultensorOperand }, { "outer", OuterOperand },
    { "boolean", BooleanOperand },
};

// The operand keyword a word is, or null.
const OperandKeyword *
FindOperandKeyword(Tcl_Obj *wordPtr)
{
    return FindRow(kOperandKeywords, wordPtr);
}

// Reads the operand whose keyword is objv[k]; at least one word follows the keyword.
int
ReadOperand(Tcl_Interp *interp,
            Tensor *target,
            bool assigns,
            int objc,
            Tcl_Obj *const objv[],
            int k,
            Operand *op)
{
    if (const OperandKeyword *keyword = FindOperandKeyword(objv[k])) {
        return keyword->read(interp, target, assigns, objc, objv, k, op);
    }
    Fail(interp, kArgs, "Unknown tensor operand type \"", objv[k], "\"");
    return ExplainWord(interp, "operand keyword", objv[k], TableOf(kOperandKeywords));
}

// ReadOperand for a command on the section low ... high of target. A channel's handlers or an
// array's traces may run scripts while the operand is read; the bounds were checked against the
// target as it was, so a target whose type, shape or block those scripts changed is refused.
int
ReadTargetOperand(Tcl_Interp *interp,
                  Tensor *target,
                  bool assigns,
                  int objc,
                  Tcl_Obj *const objv[],
                  int k,
                  Operand *op)
{
    const Tensor before = *target;
    if (ReadOperand(interp, target, assigns, objc, objv, k, op) != TCL_OK) {
        return TCL_ERROR;
    }
    bool same = target->type == before.type && target->order == before.order &&
                target->data == before.data &&
                std::equal(before.dims, before.dims + before.order, target->dims);
    if (!same) {
        Fail(interp, kValue, "tensor was changed while its operand was read");
        return Explain(
          interp,
          "a script run while the operand was read changed the target's type, shape or block");
    }
    return TCL_OK;
}

// True when the section low ... high is all of t.
bool
WholeSection(const Tensor *t, const int *low, const int *high)
{
    for (int k = 0; k < t->order; k++) {
        if (low[k] != 0 || high[k] != t->dims[k] - 1) {
            return false;
        }
    }
    return true;
}

} // namespace

WordTable
OperatorWords()
{
    return TableOf(kOperators);
}

// tensor ?section spec? operator operand...
int
OperatorFormCmd(Tcl_Interp *interp,
                Tensor *t,
                int *low,
                int *high,
                int objc,
                Tcl_Obj *const objv[],
                int p)
{
    const OperatorWord *op = ParseOperator(objv[p]);
    if (!op) {
        InstanceUsage(interp, objv[0]);
        return ExplainUnknownWord(interp, objv, p);
    }
    if (objc < p + 3) {
        InstanceUsage(interp, objv[0]);
        if (objc == p + 2 && FindOperandKeyword(objv[p + 1])) {
            return ExplainExtraWords(interp, objv[p + 1], objc, objv, p + 2, 1);
        }
        if (objc == p + 2) {
            return ExplainWord(interp, "operand keyword", objv[p + 1], TableOf(kOperandKeywords));
        }
        return Explain(
          interp, Quoted(objv[p]), " must be followed by an operand keyword and its words");
    }
    Operand operand;
    if (op->assigns && op->code == 'c' && WholeSection(t, low, high)) {
        operand.into = t;
    }
    if (ReadTargetOperand(interp, t, op->assigns, objc, objv, p + 1, &operand) != TCL_OK) {
        return TCL_ERROR;
    }
    if (operand.direct) {
        return TCL_OK;
    }
    if (operand.isScalar) {
        return op->assigns ? OstrelOpScalar(interp, t, low, high, op->code, operand.value)
                           : OstrelCmpScalar(interp, t, low, high, op->code, operand.value);
    }
    return op->assigns
             ? OstrelOpTensor(
                 interp, t, low, high, op->code, operand.tensor, operand.low, operand.high)
             : OstrelCmpTensor(
                 interp, t, low, high, op->code, operand.tensor, operand.low, operand.high);
}

namespace {

// Reads the comparison and the operand after the "where" of listindices and count (objv[i]);
// usage() sets the command's usage message, for a comparison with no operand after it.
template<typename Usage>
int
ReadWhere(Tcl_Interp *interp,
          Tensor *t,
          int objc,
          Tcl_Obj *const objv[],
          int i,
          Usage usage,
          int *code,
          Operand *operand)
{
    if (++i >= objc) {
        Fail(interp, kArgs, "\"where\" should be followed by a comparison op");
        return Explain(interp, "nothing follows \"where\"");
    }
    if (!ParseComparison(objv[i], code)) {
        Fail(interp, kArgs, "unknown comparison operator \"", objv[i], "\"");
        return ExplainWord(interp, "comparison operator", objv[i], TableOf(kComparisonWords));
    }
    if (objc < i + 3) {
        usage();
        return Explain(
          interp, Quoted(objv[i]), " must be followed by an operand keyword and its words");
    }
    return ReadTargetOperand(interp, t, false, objc, objv, i + 1, operand);
}

} // namespace

// tensor ?section spec? listindices ?componentList? where comparison operand...
int
ListIndicesCmd(Tcl_Interp *interp,
               Tensor *t,
               int *low,
               int *high,
               int objc,
               Tcl_Obj *const objv[],
               int p)
{
    int i = p + 1;
    if (i >= objc) {
        Fail(interp,
             kArgs,
             "Usage: tensor ?sectionSpec? listindices ",
             "?componentList? where comparisonOp operand");
        return Explain(interp, "nothing follows \"listindices\"");
    }
    int allComponents[MAX_TENSOR_ORDER];
    TclBlock<int> listed;
    int *components = allComponents;
    int count = t->order;
    if (WordIs(objv[i], "where")) {
        for (int k = 0; k < t->order; k++) {
            allComponents[k] = k;
        }
    } else {
        IntList list;
        if (list.Split(interp, objv[i]) != TCL_OK) {
            return TCL_ERROR;
        }
        count = list.Count();
        listed = AttemptBlock<int>(count);
        if (!listed) {
            return Fail(interp, kNoMem, "out of memory");
        }
        components = listed.get();
        if (list.Read(interp, components) != TCL_OK) {
            return TCL_ERROR;
        }
        if (++i >= objc || !WordIs(objv[i], "where")) {
            Fail(interp, kArgs, "missing \"where\" keyword");
            if (i >= objc) {
                return Explain(interp, "nothing follows the component list ", Quoted(objv[i - 1]));
            }
            constexpr const char *kWhere[] = { "where" };
            return ExplainWord(interp, "keyword", objv[i], TableOf(kWhere));
        }
    }
    int code = 0;
    Operand operand;
    auto usage = [&] { return InstanceUsage(interp, objv[0]); };
    if (ReadWhere(interp, t, objc, objv, i, usage, &code, &operand) != TCL_OK) {
        return TCL_ERROR;
    }
    if (operand.isScalar) {
        return OstrelListIndicesScalar(
          interp, t, low, high, components, count, code, operand.value);
    }
    return OstrelListIndicesTensor(
      interp, t, low, high, components, count, code, operand.tensor, operand.low, operand.high);
}

// tensor ?section spec? count ?where comparison operand...?
int
CountCmd(Tcl_Interp *interp, Tensor *t, int *low, int *high, int objc, Tcl_Obj *const objv[], int p)
{
    int i = p + 1;
    if (i == objc) {
        return OstrelCountScalar(interp, t, low, high, kAlways, 0.0);
    }
    auto usage = [&] {
        return Fail(
          interp, kArgs, "Usage: tensor ?sectionSpec? count ?where comparisonOp operand?");
    };
    if (!WordIs(objv[i], "where")) {
        usage();
        constexpr const char *kWhere[] = { "where" };
        return ExplainWord(interp, "keyword", objv[i], TableOf(kWhere));
    }
    int code = 0;
    Operand operand;
    if (ReadWhere(interp, t, objc, objv, i, usage, &code, &operand) != TCL_OK) {
        return TCL_ERROR;
    }
    if (operand.isScalar) {
        return OstrelCountScalar(interp, t, low, high, code, operand.value);
    }
    return OstrelCountTensor(interp, t, low, high, code, operand.tensor, operand.low, operand.high);
}

// tensor ?section spec? histogram
int
HistogramCmd(Tcl_Interp *interp,
             Tensor *t,
             int *low,
             int *high,
             int objc,
             Tcl_Obj *const objv[],
             int p)
{
    if (objc > p + 1) {
        Fail(interp, kArgs, "extraneous arguments follow histogram tensor command");
        return ExplainExtraWords(interp, objv[p], objc, objv, p + 1, 0);
    }
    return OstrelHistogram(interp, t, low, high);
}

// tensor ?section spec? minmax ?-indices?
int
MinMaxCmd(Tcl_Interp *interp,
          Tensor *t,
          int *low,
          int *high,
          int objc,
          Tcl_Obj *const objv[],
          int p)
{
    if (objc == p + 1) {
        return OstrelMinMax(interp, t, low, high, 0);
    }
    if (!WordIs(objv[p + 1], "-indices")) {
        Fail(interp, kArgs, "Illegal option to minmax tensor command");
        constexpr const char *kIndices[] = { "-indices" };
        return ExplainWord(interp, "option", objv[p + 1], TableOf(kIndices));
    }
    if (objc > p + 2) {
        Fail(interp, kArgs, "extraneous arguments follow minmax tensor command");
        return ExplainExtraWords(interp, objv[p + 1], objc, objv, p + 2, 0);
    }
    return OstrelMinMax(interp, t, low, high, 1);
}

// tensor ?section spec? put into arrayName ?if comparison number? ?-offset offsetList ...?
int
PutCmd(Tcl_Interp *interp, Tensor *t, int *low, int *high, int objc, Tcl_Obj *const objv[], int p)
{
    int i = p + 1;
    if (objc < i + 2) {
        InstanceUsage(interp, objv[0]);
        return Explain(interp, "\"put\" must be followed by \"into\" and an array name");
    }
    if (!WordIs(objv[i], "into")) {
        Fail(interp, kArgs, "\"put\" must be followed by \"into\" and an array name");
        constexpr const char *kInto[] = { "into" };
        return ExplainWord(interp, "keyword", objv[i], TableOf(kInto));
    }
    Tcl_Obj *arrayNamePtr = objv[i + 1];
    i += 2;
    int condition = 0;
    double value = 0.0;
    if (i < objc && WordIs(objv[i], "if")) {
        if (++i >= objc) {
            Fail(interp, kArgs, "\"if\" must be followed by a comparison operator");
            return Explain(interp, "nothing follows \"if\"");
        }
        if (Tcl_GetIndexFromObjStruct(interp,
                                      objv[i],
                                      kPutConditions,
                                      sizeof(CmpWord),
                                      "illegal comparison operator",
                                      TCL_EXACT,
                                      &condition) != TCL_OK) {
            return ExplainWord(interp, "condition", objv[i], TableOf(kPutConditions));
        }
        if (++i >= objc) {
            Fail(interp, kArgs, "comparison operator must be followed by a number");
            return Explain(interp, "nothing follows ", Quoted(objv[i - 1]));
        }
        if (Tcl_GetDoubleFromObj(interp, objv[i++], &value) != TCL_OK) {
            return ExplainNumber(interp, "the value of the condition", objv[i - 1]);
        }
    }
    int offsets[MAX_TENSOR_ORDER] = {};
    for (; i < objc; i += 2) {
        if (!WordIs(objv[i], "-offset")) {
            Fail(interp, kArgs, "unknown option \"", objv[i], "\" of tensor \"put into\" command");
            constexpr const char *kOffset[] = { "-offset" };
            return ExplainWord(interp, "option", objv[i], TableOf(kOffset));
        }
        if (i + 1 >= objc) {
            Fail(interp, kArgs, "-offset must be followed by an index offset");
            return Explain(interp, "nothing follows \"-offset\"");
        }
        IntList list;
        if (list.Split(interp, objv[i + 1]) != TCL_OK) {
            return TCL_ERROR;
        }
        // The length is checked first: the vector is read into a fixed array of the order.
        int count = list.Count();
        if (count != t->order) {
            Fail(interp, kShape, "offset vector length doesn't match tensor order");
            return Explain(interp,
                           "the offset list has ",
                           count,
                           count == 1 ? " item" : " items",
                           "; the tensor has order ",
                           t->order);
        }
        int parsed[MAX_TENSOR_ORDER] = {};
        if (list.Read(interp, parsed) != TCL_OK) {
            return TCL_ERROR;
        }
        std::memcpy(offsets, parsed, sizeof(parsed));
    }
    if (PutIntoArray(interp, t, low, high, arrayNamePtr, condition, value, offsets) != TCL_OK) {
        return TCL_ERROR;
    }
    // Traces fired by the export leave nothing behind.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

} // namespace ostrel
