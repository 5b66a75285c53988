// ostrelCmdTable.cpp --
//
//	The tensor command: its subcommand table, the dispatch that reads the optional section and
//	finds the row, the usage message, the explanation of a word that is no subcommand, and the
//	introspection subcommands. A new subcommand is a row of the table and its handler.

#include "ostrelCmdTable.hpp"
#include "ostrelErrorCode.hpp"
#include "ostrelHooks.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

#include <iterator>
#include <utility>

namespace ostrel {

namespace {

// The number of places the command's name takes in the usage message. (A plain loop: the
// library's find is no constant expression under the undefined-behaviour sanitizer.)
constexpr size_t
CountNames(std::string_view text)
{
    size_t n = 0;
    for (size_t at = 0; at + kUsageName.size() <= text.size(); at++) {
        if (text.substr(at, kUsageName.size()) == kUsageName) {
            n++;
            at += kUsageName.size() - 1;
        }
    }
    return n;
}

constexpr size_t kUsageNames = CountNames(kInstanceUsage);

// Sets the usage message with the name at each of its places: the constant's pieces between
// them, and the name, as the pieces of one message.
template<size_t... I>
int
SetUsage(Tcl_Interp *interp, std::string_view name, std::index_sequence<I...>)
{
    std::string_view pieces[kUsageNames + 1];
    std::string_view rest = kInstanceUsage;
    for (size_t i = 0; i < kUsageNames; i++) {
        size_t at = rest.find(kUsageName);
        pieces[i] = rest.substr(0, at);
        rest.remove_prefix(at + kUsageName.size());
    }
    pieces[kUsageNames] = rest;
    const MessagePiece parts[] = { MessagePiece(I % 2 ? name : pieces[I / 2])... };
    return SetMessage(interp, kArgs, parts, sizeof...(I));
}

} // namespace

int
InstanceUsage(Tcl_Interp *interp, Tcl_Obj *wordPtr)
{
    int length;
    const char *name = Tcl_GetStringFromObj(wordPtr, &length);
    return SetUsage(interp,
                    std::string_view(name, static_cast<size_t>(length)),
                    std::make_index_sequence<2 * kUsageNames + 1>());
}

namespace {

// The values of the introspection subcommands.
Tcl_Obj *
OrderValue(const Tensor *t)
{
    return Tcl_NewIntObj(t->order);
}

Tcl_Obj *
TypeValue(const Tensor *t)
{
    return Tcl_NewStringObj(FactsOf(t->type).name, -1);
}

Tcl_Obj *
IsEmptyValue(const Tensor *t)
{
    return Tcl_NewBooleanObj(t->data == nullptr);
}

Tcl_Obj *
DimensionsValue(const Tensor *t)
{
    Tcl_Obj *listPtr = Tcl_NewObj();
    for (int k = 0; k < t->order; k++) {
        Tcl_ListObjAppendElement(nullptr, listPtr, Tcl_NewIntObj(t->dims[k]));
    }
    return listPtr;
}

// tensor order | type | is_empty | dimensions
template<Tcl_Obj *(*Value)(const Tensor *)>
int
IntrospectCmd(Tcl_Interp *interp, Tensor *t, int *, int *, int objc, Tcl_Obj *const objv[], int)
{
    if (objc != 2) {
        Fail(interp, kArgs, "tensor ", objv[1], " command accepts no arguments");
        return ExplainExtraWords(interp, objv[1], objc, objv, 2, 0);
    }
    Tcl_SetObjResult(interp, Value(t));
    return TCL_OK;
}

} // namespace

// The handlers of the table, each in the file of its concern. The structural subcommands, in
// ostrelCmdStruct.cpp:
SubcommandHandler FlipIndicesCmd;
SubcommandHandler PermuteIndicesCmd;
SubcommandHandler ReshapeCmd;
SubcommandHandler SwapCmd;
SubcommandHandler PermuteCmd;
SubcommandHandler DeleteCmd;
SubcommandHandler InsertCmd;
// The index searches and reads of a section, in ostrelCmdOperand.cpp:
SubcommandHandler ListIndicesCmd;
SubcommandHandler CountCmd;
SubcommandHandler HistogramCmd;
SubcommandHandler MinMaxCmd;
SubcommandHandler PutCmd;
// The writes, maps and numbering of a section, in ostrelCmdSection.cpp:
SubcommandHandler WriteCmd;
SubcommandHandler WriteChannelCmd;
SubcommandHandler SaturateCmd;
SubcommandHandler SubstituteCmd;
SubcommandHandler SequenceCmd;
SubcommandHandler ApplyCmd;

// Every word that is no row is an operator ("=", "+=", ... "<", ...), read by OperatorFormCmd,
// which gives the usage message for any other word; its words are OperatorWords().
SubcommandHandler OperatorFormCmd;
WordTable OperatorWords();

namespace {

// The subcommands. Those that take no section are recognised only right after the tensor's
// name; the others also after "section" and a cross-section.
constexpr Subcommand kSubcommands[] = {
    { "order", false, IntrospectCmd<OrderValue> },
    { "type", false, IntrospectCmd<TypeValue> },
    { "is_empty", false, IntrospectCmd<IsEmptyValue> },
    { "dimensions", false, IntrospectCmd<DimensionsValue> },
    { "flipindices", false, FlipIndicesCmd },
    { "permuteindices", false, PermuteIndicesCmd },
    { "reshape", false, ReshapeCmd },
    { "swap", false, SwapCmd },
    { "permute", false, PermuteCmd },
    { "delete", false, DeleteCmd },
    { "insert", false, InsertCmd },
    { "listindices", true, ListIndicesCmd },
    { "count", true, CountCmd },
    { "histogram", true, HistogramCmd },
    { "minmax", true, MinMaxCmd },
    { "put", true, PutCmd },
    { "write", true, WriteCmd },
    { "writechannel", true, WriteChannelCmd },
    { "saturate", true, SaturateCmd },
    { "substitute", true, SubstituteCmd },
    { "sequence", true, SequenceCmd },
    { "apply", true, ApplyCmd },
};

// The row of a word, or null.
const Subcommand *
FindSubcommand(Tcl_Obj *wordPtr)
{
    return FindRow(kSubcommands, wordPtr);
}

} // namespace

int
ExplainUnknownWord(Tcl_Interp *interp, Tcl_Obj *const objv[], int p)
{
    const Subcommand *sub = FindSubcommand(objv[p]);
    if (p > 1 && sub && !sub->takesSection) {
        return Explain(interp, "subcommand ", Quoted(objv[p]), " takes no section");
    }
    // The words that may stand at p: right after the name first the subcommands that take no
    // section, then "section"; then those that take one; then the operators.
    const char *words[std::size(kSubcommands) + 1];
    int n = 0;
    if (p == 1) {
        for (const Subcommand &row : kSubcommands) {
            if (!row.takesSection) {
                words[n++] = row.word;
            }
        }
        words[n++] = "section";
    }
    for (const Subcommand &row : kSubcommands) {
        if (row.takesSection) {
            words[n++] = row.word;
        }
    }
    const WordTable tables[] = { WordTable{ words, sizeof(words[0]), n }, OperatorWords() };
    return ExplainWord(interp, "subcommand", objv[p], tables, 2);
}

namespace {

// Tcl_Preserve for a scope.
class PreservedRecord
{
  public:
    explicit PreservedRecord(Tensor *t)
      : t_(t)
    {
        Tcl_Preserve(t_);
    }
    PreservedRecord(const PreservedRecord &) = delete;
    PreservedRecord &operator=(const PreservedRecord &) = delete;
    ~PreservedRecord() { Tcl_Release(t_); }

  private:
    Tensor *t_;
};

// tensor ?subcommand args...?
// tensor section spec ?subcommand args... | operator operand...?
int
InstanceCmdBody(Tensor *t, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    // Scripts that run during the command (traces, channel handlers) may delete the tensor: its
    // record and block stay until the command is done with them.
    PreservedRecord hold(t);
    int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
    WholeBounds(t, low, high);
    int p = 1;
    if (objc >= 2 && WordIs(objv[1], "section")) {
        if (objc < 3) {
            Fail(interp, kArgs, "\"section\" must be followed by a tensor cross-section");
            return Explain(interp, "nothing follows \"section\"");
        }
        if (OstrelGetSectionIndex(interp, objv[2], t, low, high) != TCL_OK) {
            return TCL_ERROR;
        }
        p = 3;
    }
    // The name alone, or with a section alone, gives the section's value.
    if (p >= objc) {
        return OstrelPutSection(interp, t, low, high);
    }
    const Subcommand *sub = FindSubcommand(objv[p]);
    if (sub && (sub->takesSection || p == 1)) {
        return sub->handler(interp, t, low, high, objc, objv, p);
    }
    return OperatorFormCmd(interp, t, low, high, objc, objv, p);
}

} // namespace

} // namespace ostrel

extern "C" int
OstrelInstanceCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return ostrel::FinishCommand(
      interp, ostrel::InstanceCmdBody(static_cast<Tensor *>(clientData), interp, objc, objv));
}
