// ostrelCmd.cpp --
//
//	Package initialisation, the tensor registry, ostrel::create, ostrel::exists and the tensor
//	command's dispatch, introspection and section read-back.

#include "ostrelCmdStruct.hpp"
#include "ostrelInt.hpp"

namespace ostrel {

int
InstanceUsage(Tcl_Interp *interp, Tcl_Obj *wordPtr)
{
    std::string_view w = Tcl_GetString(wordPtr);
    return Fail(interp,
                "Usage:\n",
                "\t",
                w,
                " order\n",
                "\t",
                w,
                " type\n",
                "\t",
                w,
                " dimensions\n",
                "\t",
                w,
                " flipindices <index_list>\n",
                "\t",
                w,
                " permuteindices <index_list>\n",
                "\t",
                w,
                " <cross_section> write <file>\n",
                "\t",
                w,
                " <cross_section> op operand\n",
                "The cross-section is optional. Legal valuse for \"op\"\n",
                "are =, +=, -=, *=, /=, <, <=, >, >=, ==, and !=.\n",
                "Legal forms for the operand are\n",
                "\ttensor <tensor> cross_section\n",
                "\tarray <array>\n",
                "\tscalar <value>\n",
                "\tfile <file_name>\n",
                "\tcontraction <tensor> <index-pair>\n",
                "\tmultensor <tensor> <tensor> <index-pair>\n",
                "\touter <tensor> <tensor>\n");
}

namespace {

// tensor order | type | is_empty | dimensions
int
IntrospectCmd(Tcl_Interp *interp, Tensor *t, int objc, Tcl_Obj *const objv[])
{
    std::string_view word = Tcl_GetString(objv[1]);
    if (objc != 2) {
        return Fail(interp, "tensor ", word, " command accepts no arguments");
    }
    if (word == "order") {
        Tcl_SetObjResult(interp, Tcl_NewIntObj(t->order));
    } else if (word == "type") {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(kTypeNames[t->type], -1));
    } else if (word == "is_empty") {
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(t->data == nullptr));
    } else {
        Tcl_Obj *listPtr = Tcl_NewObj();
        for (int k = 0; k < t->order; k++) {
            Tcl_ListObjAppendElement(nullptr, listPtr, Tcl_NewIntObj(t->dims[k]));
        }
        Tcl_SetObjResult(interp, listPtr);
    }
    return TCL_OK;
}

constexpr std::string_view kIntrospection[] = { "order", "type", "is_empty", "dimensions" };
struct StructuralWord
{
    std::string_view word;
    int (*handler)(Tcl_Interp *, Tensor *, int, Tcl_Obj *const[]);
};
constexpr StructuralWord kStructural[] = { { "flipindices", FlipIndicesCmd },
                                           { "permuteindices", PermuteIndicesCmd },
                                           { "reshape", ReshapeCmd },
                                           { "swap", SwapCmd },
                                           { "permute", PermuteCmd },
                                           { "delete", DeleteCmd },
                                           { "insert", InsertCmd } };

template<size_t N>
bool
InTable(Tcl_Obj *objPtr, const std::string_view (&table)[N])
{
    for (auto word : table) {
        if (WordIs(objPtr, word)) {
            return true;
        }
    }
    return false;
}

} // namespace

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
    Tcl_Free(p);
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
    if (!Tcl_GetCommandInfo(interp, name, &info)) {
        return nullptr;
    }
    if (info.objProc != OstrelInstanceCmd) {
        return nullptr;
    }
    return static_cast<Tensor *>(info.objClientData);
}

// ostrel::exists name
extern "C" int
OstrelExistsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 2) {
        return Fail(interp, "Usage:\n\t", objv[0], " cmdName");
    }
    Tcl_SetObjResult(interp,
                     Tcl_NewBooleanObj(Ostrel_Lookup(interp, Tcl_GetString(objv[1])) != nullptr));
    return TCL_OK;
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
    Tcl_PkgProvideEx(interp, "Ostrel", "4.0", nullptr);
    return TCL_OK;
}

// ---------------------------------------------------------------------------------------------
// ostrel::create name ?-type typeName? (-size dims | -initial list | -initfile file |
//                                        -initchannel channel)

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

int
TypeListError(Tcl_Interp *interp)
{
    std::string s = "-type must be followed by one of:\n";
    for (int i = 0; kTypeNames[i]; i++) {
        s += "\t";
        s += kTypeNames[i];
        s += "\n";
    }
    return Fail(interp, s);
}

} // namespace

extern "C" int
OstrelCreateCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc < 4) {
        return CreateUsage(interp, objv[0]);
    }
    const char *name = Tcl_GetString(objv[1]);
    if (Ostrel_Lookup(interp, name)) {
        return Fail(interp, "A tensor named \"", name, "\" already exists");
    }
    Tcl_CmdInfo info;
    if (Tcl_GetCommandInfo(interp, name, &info)) {
        return Fail(interp, "A command named \"", name, "\" already exists");
    }
    RecordOwner owner;
    owner.t = reinterpret_cast<Tensor *>(Tcl_AttemptAlloc(sizeof(Tensor)));
    if (!owner.t) {
        return Fail(interp, "Out of storage");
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
        kInitChannel
    } source = kNone;
    Tcl_Obj *valuePtr = nullptr;
    for (int i = 2; i < objc; i += 2) {
        Tcl_Obj *optPtr = objv[i];
        Tcl_Obj *argPtr = i + 1 < objc ? objv[i + 1] : nullptr;
        if (WordIs(optPtr, "-type")) {
            if (!argPtr) {
                return TypeListError(interp);
            }
            int code;
            if (Tcl_GetIndexFromObjStruct(interp,
                                          argPtr,
                                          kTypeNames,
                                          sizeof(char *),
                                          "Unknown tensor type",
                                          TCL_EXACT,
                                          &code) != TCL_OK) {
                return TCL_ERROR;
            }
            t->type = code;
            continue;
        }
        Source which = WordIs(optPtr, "-size")          ? kSize
                       : WordIs(optPtr, "-initial")     ? kInitial
                       : WordIs(optPtr, "-initfile")    ? kInitFile
                       : WordIs(optPtr, "-initchannel") ? kInitChannel
                                                        : kNone;
        if (which == kNone) {
            return Fail(interp, "Unknown option \"", optPtr, "\"");
        }
        if (source != kNone) {
            return Fail(interp,
                        "only one of -size, -initial, -initfile, and -initchannel may be "
                        "used in a single tensor command");
        }
        if (!argPtr) {
            switch (which) {
            case kSize:
                return Fail(interp, "-size must be followed by an array of numbers");
            case kInitial:
                return Fail(interp, "-initial must be followed by an array of numbers");
            case kInitFile:
                return Fail(interp, "-initfile must be followed by a file name");
            default:
                return Fail(interp, "-initchannel must be followed by a channel name");
            }
        }
        source = which;
        valuePtr = argPtr;
        if (which == kSize && OstrelGetDims(interp, argPtr, &t->order, t->dims) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    switch (source) {
    case kNone:
        return Fail(interp,
                    "tensor command must have exactly one -size, -initial, -initfile, or "
                    "-initchannel option");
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
        return Fail(interp, "reading tensors from files and channels is not available yet");
    }
    Ostrel_Register(interp, t, name);
    owner.t = nullptr;
    return TCL_OK;
}

// ---------------------------------------------------------------------------------------------
// The tensor command.
//
// tensor ?structural or introspection subcommand args...?
// tensor ?section spec? ?section subcommand args... | operator operand...?

extern "C" int
OstrelInstanceCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Tensor *t = static_cast<Tensor *>(clientData);
    if (objc >= 2) {
        if (InTable(objv[1], kIntrospection)) {
            return IntrospectCmd(interp, t, objc, objv);
        }
        for (const auto &entry : kStructural) {
            if (WordIs(objv[1], entry.word)) {
                return entry.handler(interp, t, objc, objv);
            }
        }
    }
    int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER];
    WholeBounds(t, low, high);
    int p = 1;
    if (objc >= 2 && WordIs(objv[1], "section")) {
        if (objc < 3) {
            return Fail(interp, "\"section\" must be followed by a tensor cross-section");
        }
        if (OstrelGetSectionIndex(interp, objv[2], t, low, high) != TCL_OK) {
            return TCL_ERROR;
        }
        p = 3;
    }
    if (p >= objc) {
        return OstrelPutSection(interp, t, low, high);
    }
    return OperatorCmd(interp, t, low, high, objc, objv, p);
}
