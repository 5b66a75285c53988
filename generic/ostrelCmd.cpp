// ostrelCmd.cpp --
//
//	Package initialisation, the tensor registry, ostrel::create, ostrel::exists and
//	ostrel::threads. The tensor command itself is in ostrelCmdTable.cpp.

#include "ostrelErrorCode.hpp"
#include "ostrelHooks.hpp"
#include "ostrelIO.hpp"
#include "ostrelOwn.hpp"
#include "ostrelPool.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

namespace ostrel {

namespace {

// True for a positive integer too large for a wide integer: Tcl reads it as an integer that
// overflows (error code ARITH IOVERFLOW), and as a double it lies above zero. The interpreter's
// result and error state are as they were before the look.
bool
IsHugePositive(Tcl_Interp *interp, Tcl_Obj *wordPtr)
{
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_OK);
    Tcl_WideInt unused;
    bool overflow = false;
    if (Tcl_GetWideIntFromObj(interp, wordPtr, &unused) != TCL_OK) {
        ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
        ObjRef key(Tcl_NewStringObj("-errorcode", -1));
        Tcl_Obj *codePtr = nullptr;
        overflow = Tcl_DictObjGet(nullptr, options.get(), key.get(), &codePtr) == TCL_OK &&
                   codePtr && std::strncmp(Tcl_GetString(codePtr), "ARITH IOVERFLOW", 15) == 0;
    }
    Tcl_RestoreInterpState(interp, state);
    double value;
    return overflow && Tcl_GetDoubleFromObj(nullptr, wordPtr, &value) == TCL_OK && value > 0;
}

// ostrel::threads ?count?: reads or sets the number of threads the products may use.
int
ThreadsCmdBody(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc > 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "?count?");
        return TCL_ERROR;
    }
    if (objc == 2) {
        // A positive count too large for a wide integer is above the limit as well.
        Tcl_WideInt count;
        if (Tcl_GetWideIntFromObj(nullptr, objv[1], &count) != TCL_OK) {
            count = IsHugePositive(interp, objv[1]) ? Tcl_WideInt{ kMaxThreads } + 1 : 0;
        }
        if (count < 1) {
            Fail(
              interp, kValue, "expected a positive integer thread count but got \"", objv[1], "\"");
            return Explain(
              interp, "a thread count is an integer in 1 ", kEllipsis, " ", kMaxThreads);
        }
        if (count > kMaxThreads) {
            Fail(
              interp, kValue, "thread count \"", objv[1], "\" is above the limit of ", kMaxThreads);
            return Explain(
              interp, "a thread count is an integer in 1 ", kEllipsis, " ", kMaxThreads);
        }
        SetPoolThreads(static_cast<int>(count));
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(PoolThreads()));
    return TCL_OK;
}

} // namespace

int
ThreadsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return FinishCommand(interp, ThreadsCmdBody(interp, objc, objv));
}

} // namespace ostrel

using namespace ostrel;

// ---------------------------------------------------------------------------------------------
// Registry.

namespace {

void
FreeRecordNow(char *p)
{
    Tensor *t = reinterpret_cast<Tensor *>(p);
    Ostrel_FreeData(t);
    Free(p);
}

} // namespace

// A record in use by an operation that may run scripts (Tcl_Preserve) is freed once that
// operation releases it, not while it still walks the block.
extern "C" void
OstrelFreeRecord(ClientData clientData)
{
    if (clientData) {
        Tcl_EventuallyFree(clientData, FreeRecordNow);
    }
}

extern "C" Tcl_Command
Ostrel_Register(Tcl_Interp *interp, Tensor *t, const char *name)
{
    return Tcl_CreateObjCommand(interp, name, OstrelInstanceCmd, t, OstrelFreeRecord);
}

extern "C" Tensor *
Ostrel_Lookup(Tcl_Interp *interp, const char *name)
{
    Tcl_CmdInfo info;
    return Tcl_GetCommandInfo(interp, name, &info) ? TensorOfCommand(info) : nullptr;
}

Tensor *
ostrel::TensorOfCommand(const Tcl_CmdInfo &info)
{
    return info.objProc == OstrelInstanceCmd ? static_cast<Tensor *>(info.objClientData) : nullptr;
}

// ostrel::exists name
static int
ExistsCmdBody(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
        Fail(interp, kArgs, "Usage:\n\t", objv[0], " cmdName");
        return ExplainExtraWords(interp, objv[0], objc, objv, 1, 1);
    }
    Tcl_SetObjResult(interp,
                     Tcl_NewBooleanObj(Ostrel_Lookup(interp, Tcl_GetString(objv[1])) != nullptr));
    return TCL_OK;
}

// The commands' procedures leave -errorcode {OSTREL class} on every failure: the class their
// message was made with, or Tcl's own code for a message of Tcl's that they pass through.
extern "C" int
OstrelExistsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return FinishCommand(interp, ExistsCmdBody(interp, objc, objv));
}

extern "C" int
Ostrel_Init(Tcl_Interp *interp)
{
#ifdef USE_TCL_STUBS
    if (!Tcl_InitStubs(interp, "8", 0)) {
        return TCL_ERROR;
    }
#endif
    Tcl_CreateObjCommand(interp, "ostrel::create", OstrelCreateCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "ostrel::exists", OstrelExistsCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "ostrel::expr", OstrelExprCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "ostrel::threads", ostrel::ThreadsCmd, nullptr, nullptr);
#ifdef OSTREL_FAULT_INJECT
    Tcl_CreateObjCommand(interp, "ostrel::_faultinject", ostrel::FaultInjectCmd, nullptr, nullptr);
#endif
    Tcl_PkgProvideEx(interp, "Ostrel", "4.0", nullptr);
    return TCL_OK;
}

// ---------------------------------------------------------------------------------------------
// ostrel::create name ?-type typeName? ?-unscaled? (-size dims | -initial list |
//                                 -initfile file | -initchannel channel | -from tensor ?-section
//                                 spec?)

namespace {

// Owns a half-built record until its command is created.
struct RecordOwner
{
    Tensor *t = nullptr;
    ~RecordOwner() { OstrelFreeRecord(t); }
};

int
CreateUsage(Tcl_Interp *interp, Tcl_Obj *wordPtr)
{
    return Fail(interp,
                kArgs,
                "usage: \n\t",
                wordPtr,
                " tensorname ?opts?",
                "\nwhere legal options are:\n",
                "\t-type tensor_type\n",
                "\t-size <vector>\n",
                "\t-initial <init_value_matrix>\n",
                "\t-initfile <file_name>\n",
                "You must use exactly one -size, -initial, or -initfile option");
}

// Looks for a command of the name where Tcl_CreateObjCommand would create it: an unqualified
// name in the global namespace, a qualified one relative to the current namespace only.
bool
FindWhereCreated(Tcl_Interp *interp, const char *name, Tcl_CmdInfo *info)
{
    int flags = std::strstr(name, "::") ? TCL_NAMESPACE_ONLY : TCL_GLOBAL_ONLY;
    Tcl_Command token = Tcl_FindCommand(interp, name, nullptr, flags);
    return token && Tcl_GetCommandInfoFromToken(token, info);
}

// The interpreter's count of #auto names, kept in its associated data as a number.
constexpr const char *kAutoNameKey = "ostrel::create #auto";

// Makes the name that #auto stands for: tensor1, tensor2, ... in the current namespace, with the
// next number of the interpreter's count whose name is no command there and resolves to no
// command from there, so that no command is replaced or hidden and no name is given twice. In
// the global namespace the name is plain, as Tk names its images; in another it is qualified,
// so that it names the tensor from any namespace. Returns a new object.
Tcl_Obj *
AutoName(Tcl_Interp *interp)
{
    Tcl_Namespace *nsPtr = Tcl_GetCurrentNamespace(interp);
    bool global = nsPtr == Tcl_GetGlobalNamespace(interp);
    uintptr_t count = reinterpret_cast<uintptr_t>(Tcl_GetAssocData(interp, kAutoNameKey, nullptr));
    for (;;) {
        char tail[32];
        std::snprintf(tail, sizeof(tail), "tensor%ju", static_cast<uintmax_t>(++count));
        Tcl_Obj *namePtr = Tcl_NewStringObj(global ? "" : nsPtr->fullName, -1);
        if (!global) {
            Tcl_AppendToObj(namePtr, "::", 2);
        }
        Tcl_AppendToObj(namePtr, tail, -1);
        if (!Tcl_FindCommand(interp, tail, nullptr, 0) &&
            !Tcl_FindCommand(interp, Tcl_GetString(namePtr), nullptr, TCL_GLOBAL_ONLY)) {
            Tcl_SetAssocData(interp, kAutoNameKey, nullptr, reinterpret_cast<ClientData>(count));
            return namePtr;
        }
        TclStorageWrites writes;
        Tcl_DecrRefCount(namePtr);
    }
}

// The options of ostrel::create.
constexpr const char *kCreateOptions[] = { "-type",        "-size", "-initial", "-initfile",
                                           "-initchannel", "-from", "-section" };

int
TypeListError(Tcl_Interp *interp)
{
    char names[128];
    char *out = names;
    static_assert(sizeof(names) > kTypeCount * 16, "room for every name");
    for (const TypeFacts &type : kTypeFacts) {
        size_t n = std::strlen(type.name);
        *out++ = '\t';
        std::memcpy(out, type.name, n);
        out += n;
        *out++ = '\n';
    }
    return Fail(interp,
                kArgs,
                "-type must be followed by one of:\n",
                std::string_view(names, static_cast<size_t>(out - names)));
}

// Fills the record with a copy of the tensor the word names, or of the section spec of it (when
// spec is not null) in the section's reduced shape. The copy keeps the source's element type
// unless typeGiven, and then converts every element as a store into the record's type does.
// Fails with "No such tensor", the section's messages or the allocation message.
int
CopyFrom(Tcl_Interp *interp, Tcl_Obj *namePtr, Tcl_Obj *specPtr, bool typeGiven, Tensor *t)
{
    Tensor *src;
    if (LookupTensor(interp, namePtr, &src) != TCL_OK) {
        return TCL_ERROR;
    }
    int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
    WholeBounds(src, low, high);
    if (specPtr) {
        if (OstrelGetSectionIndex(interp, specPtr, src, low, high) != TCL_OK) {
            return TCL_ERROR;
        }
        int kept[MAX_TENSOR_ORDER];
        OstrelSectionDims(src->order, low, high, &t->order, t->dims, kept);
    } else {
        t->order = src->order;
        std::memcpy(t->dims, src->dims, sizeof(t->dims));
    }
    if (!typeGiven) {
        t->type = src->type;
    }
    // Every element is written by the copy.
    if (AllocDataUncleared(interp, t) != TCL_OK) {
        return TCL_ERROR;
    }
    if (!t->data) {
        return TCL_OK;
    }
    int destLow[MAX_TENSOR_ORDER], destHigh[MAX_TENSOR_ORDER];
    WholeBounds(t, destLow, destHigh);
    return OstrelCopySection(interp, t, destLow, destHigh, src, low, high);
}

} // namespace

// ostrel::create name ?options?
static int
CreateCmdBody(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 4) {
        CreateUsage(interp, objv[0]);
        return Explain(interp,
                       Quoted(objv[0]),
                       " takes a name and at least one option with its value, but ",
                       objc - 1,
                       objc == 2 ? " word follows it" : " words follow it");
    }
    // #auto asks for a fresh name, made once the tensor is built.
    bool autoName = WordIs(objv[1], "#auto");
    const char *name = Tcl_GetString(objv[1]);
    Tcl_CmdInfo info;
    if (!autoName && FindWhereCreated(interp, name, &info)) {
        if (TensorOfCommand(info)) {
            Fail(interp, kName, "A tensor named \"", name, "\" already exists");
        } else {
            Fail(interp, kName, "A command named \"", name, "\" already exists");
        }
        return Explain(interp, "rename or delete it first, or give #auto for a fresh name");
    }
    RecordOwner owner;
    owner.t = reinterpret_cast<Tensor *>(AttemptAlloc(sizeof(Tensor)));
    if (!owner.t) {
        return Fail(interp, kNoMem, "Out of storage");
    }
    Tensor *t = owner.t;
    std::memset(t, 0, sizeof(Tensor));
    t->type = TENSOR_DOUBLE;
    t->order = -1;
    t->data = nullptr;

    enum Source
    {
        kNone,
        kSize,
        kInitial,
        kInitFile,
        kInitChannel,
        kFrom
    } source = kNone;
    Tcl_Obj *valuePtr = nullptr;
    Tcl_Obj *sourcePtr = nullptr;  // the option that gave the source
    Tcl_Obj *sectionPtr = nullptr; // -section, which goes with -from
    bool typeGiven = false;
    // -unscaled, a flag without a value: images read from a file or channel keep their samples.
    bool unscaled = false;
    for (int i = 2; i < objc; i += 2) {
        Tcl_Obj *optPtr = objv[i];
        Tcl_Obj *argPtr = i + 1 < objc ? objv[i + 1] : nullptr;
        if (WordIs(optPtr, "-unscaled")) {
            unscaled = true;
            i--;
            continue;
        }
        if (WordIs(optPtr, "-type")) {
            if (!argPtr) {
                TypeListError(interp);
                return Explain(interp, "nothing follows \"-type\"");
            }
            int code;
            if (Tcl_GetIndexFromObjStruct(interp,
                                          argPtr,
                                          kTypeNames.data(),
                                          sizeof(char *),
                                          "Unknown tensor type",
                                          TCL_EXACT,
                                          &code) != TCL_OK) {
                return ExplainWord(interp,
                                   "element type",
                                   argPtr,
                                   WordTable{ kTypeNames.data(),
                                              sizeof(char *),
                                              static_cast<int>(kTypeNames.size()) });
            }
            t->type = code;
            typeGiven = true;
            continue;
        }
        if (WordIs(optPtr, "-section")) {
            if (!argPtr) {
                Fail(interp, kArgs, "-section must be followed by a tensor cross-section");
                return Explain(interp, "nothing follows \"-section\"");
            }
            sectionPtr = argPtr;
            continue;
        }
        Source which = WordIs(optPtr, "-size")          ? kSize
                       : WordIs(optPtr, "-initial")     ? kInitial
                       : WordIs(optPtr, "-initfile")    ? kInitFile
                       : WordIs(optPtr, "-initchannel") ? kInitChannel
                       : WordIs(optPtr, "-from")        ? kFrom
                                                        : kNone;
        if (which == kNone) {
            Fail(interp, kArgs, "Unknown option \"", optPtr, "\"");
            return ExplainWord(interp, "option", optPtr, TableOf(kCreateOptions));
        }
        if (source != kNone && (source == kFrom || which == kFrom)) {
            Fail(interp,
                 kArgs,
                 "only one of -size, -initial, -initfile, -initchannel and "
                 "-from may be used in a single tensor command");
            return Explain(interp, Quoted(optPtr), " comes after ", Quoted(sourcePtr));
        }
        if (source != kNone) {
            Fail(interp,
                 kArgs,
                 "only one of -size, -initial, -initfile, and -initchannel may be "
                 "used in a single tensor command");
            return Explain(interp, Quoted(optPtr), " comes after ", Quoted(sourcePtr));
        }
        if (!argPtr) {
            switch (which) {
            case kSize:
                Fail(interp, kArgs, "-size must be followed by an array of numbers");
                break;
            case kInitial:
                Fail(interp, kArgs, "-initial must be followed by an array of numbers");
                break;
            case kInitFile:
                Fail(interp, kArgs, "-initfile must be followed by a file name");
                break;
            case kFrom:
                Fail(interp, kArgs, "-from must be followed by a tensor name");
                break;
            default:
                Fail(interp, kArgs, "-initchannel must be followed by a channel name");
                break;
            }
            return Explain(interp, "nothing follows ", Quoted(optPtr));
        }
        sourcePtr = optPtr;
        source = which;
        valuePtr = argPtr;
        if (which == kSize && OstrelGetDims(interp, argPtr, &t->order, t->dims) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    if (sectionPtr && source != kFrom && source != kNone) {
        Fail(interp, kArgs, "-section may only be used with -from");
        return Explain(interp, "the source is ", Quoted(sourcePtr));
    }
    if (unscaled && (source == kSize || source == kInitial || source == kFrom)) {
        return Fail(interp, kArgs, "-unscaled may only be used with -initfile or -initchannel");
    }
    switch (source) {
    case kNone:
        Fail(interp,
             kArgs,
             "tensor command must have exactly one -size, -initial, -initfile, or "
             "-initchannel option");
        return Explain(interp, "no option gives the tensor's size or values");
    case kFrom:
        if (CopyFrom(interp, valuePtr, sectionPtr, typeGiven, t) != TCL_OK) {
            return TCL_ERROR;
        }
        break;
    case kSize:
        if (Ostrel_AllocData(interp, t) != TCL_OK) {
            return TCL_ERROR;
        }
        break;
    case kInitial:
        if (OstrelGet(interp, valuePtr, t) != TCL_OK) {
            return TCL_ERROR;
        }
        break;
    case kInitFile:
    case kInitChannel:
        if ((source == kInitFile
               ? ReadTensorFromFile(interp, valuePtr, t, unscaled)
               : ReadTensorFromChannel(interp, valuePtr, t, unscaled)) != TCL_OK) {
            return TCL_ERROR;
        }
        break;
    }
    // The tensor's name is the result: as given, or the one #auto stands for.
    ObjRef namePtr(autoName ? AutoName(interp) : objv[1]);
    Ostrel_Register(interp, t, Tcl_GetString(namePtr.get()));
    owner.t = nullptr;
    Tcl_SetObjResult(interp, namePtr.get());
    return TCL_OK;
}

extern "C" int
OstrelCreateCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return FinishCommand(interp, CreateCmdBody(interp, objc, objv));
}
