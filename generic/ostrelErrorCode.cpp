// ostrelErrorCode.cpp --
//
//	The error codes of the script commands. A command's messages are built in many places; the
//	code is given once, when the command returns: the message is looked up in one table of glob
//	patterns, each naming a class, and -errorcode becomes {OSTREL class}. A message of Tcl's own
//	that the package passes through keeps the code Tcl gave it.
//
//	Classes:
//	  ARGS    wrong words: usage, missing or extra arguments, unknown options and keywords
//	  SYNTAX  malformed text: ostrel::expr statements, cross-section items
//	  INDEX   index values and index numbers out of range, repeated or unmatched
//	  SHAPE   orders, extents and sizes that do not fit together
//	  TYPE    an element type an operation does not take
//	  VALUE   other argument values an operation refuses
//	  NAME    tensors, commands, functions and images named that are missing or already taken
//	  FILE    files and channels: opening, reading, writing, bad contents
//	  NOMEM   memory that could not be had
//	  ERROR   a message no row knows (a fault of the table)

#include "ostrelErrorCode.hpp"
#include "ostrelOwn.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrel {

namespace {

// Tried in order; a row must come before any broader row that would also match its messages.
constexpr ErrorClassRow kRows[] = {
    // Words.
    { "Usage:*", "ARGS" },
    { "usage: *", "ARGS" },
    { "tensor * command accepts no arguments", "ARGS" },
    { "tensor * command must be followed by exactly one argument", "ARGS" },
    { "Unknown option \"*\"", "ARGS" },
    { "unknown option \"*\" of tensor \"put into\" command", "ARGS" },
    { "only one of -size, -initial, -initfile, and -initchannel may be used *", "ARGS" },
    { "tensor command must have exactly one -size, *", "ARGS" },
    { "-* must be followed by *", "ARGS" },
    { "\"*\" must be followed by *", "ARGS" },
    { "\"*\" should be followed by *", "ARGS" },
    { "\"*\" keyword must be followed by *", "ARGS" },
    { "\"*\" keyword should be followed by only one argument", "ARGS" },
    { "* operation must be followed by *", "ARGS" },
    { "comparison operator must be followed by *", "ARGS" },
    { "tensors must be followed by a pair of indices", "ARGS" },
    { "only a single argument must follow the \"array\" keyword", "ARGS" },
    { "Only a \"section\" directive may follow a tensor operand", "ARGS" },
    { "No section description follows \"section\" directive", "ARGS" },
    { "\"boolean\" clause syntax is *", "ARGS" },
    { "Extraneous arguments after tensor", "ARGS" },
    { "extraneous arguments follow * tensor command", "ARGS" },
    { "Unknown tensor operand type \"*\"", "ARGS" },
    { "missing \"where\" keyword", "ARGS" },
    { "unknown comparison operator \"*\"", "ARGS" },
    { "Illegal option to minmax tensor command", "ARGS" },
    { "Unknown tensor file format \"*\"", "ARGS" },
    { "Missing * for tensor *", "ARGS" },
    { "Too many args follow * for tensor *", "ARGS" },
    { "Only one file name allowed", "ARGS" },

    // Names.
    { "A tensor named \"*\" already exists", "NAME" },
    { "A command named \"*\" already exists", "NAME" },
    { "No such tensor *", "NAME" },
    { "\"*\" is not a tensor", "NAME" },
    { "Tensor \"*\" does not exist", "NAME" },
    { "unknown function \"*\" in tensor apply", "NAME" },
    { "no photo image named *", "NAME" },

    // Memory.
    { "Out of storage", "NOMEM" },
    { "out of storage", "NOMEM" },
    { "out of memory", "NOMEM" },
    { "couldn't allocate memory for tensor", "NOMEM" },
    { "couldn't allocate memory", "NOMEM" },
    { "not enough memory to build the result", "NOMEM" },

    // Files and channels.
    { "Could not read file \"*\"", "FILE" },
    { "Couldn't open file \"*\" for writing", "FILE" },
    { "Channel \"*\" is not *", "FILE" },
    { "channel \"*\" is not open for reading", "FILE" },
    { "\"*\" is not an open I/O channel", "FILE" },
    { "Error reading *", "FILE" },
    { "Error writing *", "FILE" },
    { "Could not read magic number of tensor file", "FILE" },
    { "Bad magic number*in tensor file", "FILE" },
    { "Bad tensor dimensions in tensor file", "FILE" },
    { "Tensor order from * tensor file is too large", "FILE" },
    { "malformed .npy header: *", "FILE" },
    { "unsupported .npy *", "FILE" },
    { "header of .npy file is too long: *", "FILE" },
    { "Premature EOF*", "FILE" },
    { "Unexpected non-digit in *", "FILE" },
    { "PM file image is too large", "FILE" },
    { "Unknown PM file magic number \"*\"", "FILE" },
    { "Illegal character \"*\" encountered in PBM file data", "FILE" },
    { "ASCII * file has maxval <= 0!", "FILE" },
    { "Binary * file has maxval *", "FILE" },

    // Element types.
    { "cannot write a tensor of shape *", "SHAPE" },
    { "cannot write a * tensor as a * image: *", "TYPE" },
    { "cannot copy tensor * into a photo image: *", "TYPE" },
    { "histogram takes a byte or short tensor, not a tensor of type \"*\"", "TYPE" },
    { "cannot copy a tensor of shape *", "SHAPE" },

    // Indices.
    { "low index * in tensor cross-section is out of range", "INDEX" },
    { "high index * in tensor cross-section is out of range", "INDEX" },
    { "for index * of tensor cross-section, high index is less than low index", "INDEX" },
    { "too many tensor indices", "INDEX" },
    { "negative tensor indices not allowed", "INDEX" },
    { "tensor index component number out of range", "INDEX" },
    { "tensor index * out of range", "INDEX" },
    { "Dimension number out of range", "INDEX" },
    { "out-of-range dimension number", "INDEX" },
    { "insertion position out of range", "INDEX" },
    { "Index #*", "INDEX" },
    { "Index * at position *", "INDEX" },
    { "Index * is repeated in list of *", "INDEX" },
    { "Index * has an out-of-range index", "INDEX" },
    { "Index out of range (max = *", "INDEX" },
    { "Index \"*\" has no match.", "INDEX" },
    { "Unmatched tensor index name!!!", "INDEX" },
    { "Duplicate index name \"*\"", "INDEX" },
    { "Empty index list", "INDEX" },
    { "Length of index list is greater than tensor order", "INDEX" },
    { "number of flipped indices exceeds tensor order", "INDEX" },
    { "length of list of permuted indices must equal tensor order", "INDEX" },
    { "indices * must be >= 0 and less than the tensor order", "INDEX" },

    // Shapes.
    { "Number of tensor elements is negative!", "SHAPE" },
    { "tensor is too large", "SHAPE" },
    { "result is too large", "SHAPE" },
    { "Maximum tensor order exceeded", "SHAPE" },
    { "incorrect number of items in row of tensor", "SHAPE" },
    { "order of cross-section does not match order of tensor", "SHAPE" },
    { "destination section order (*) does not match source section order (*)", "SHAPE" },
    { "tensor section order (*) does not match order of tensor being compared to (*)", "SHAPE" },
    { "dimension of index * is not equal to corresponding dimension of *", "SHAPE" },
    { "Tensors in \"boolean\" comparison must be the same size", "SHAPE" },
    { "selected indices do not all have the same dimension", "SHAPE" },
    { "Order of tensor product exceeds limit", "SHAPE" },
    { "Dimensions of contracted indices do not match", "SHAPE" },
    { "dimension of outer product is too large", "SHAPE" },
    { "tensor substitution table must be order-1 tensor", "SHAPE" },
    { "index list must be order-one tensor", "SHAPE" },
    { "array must be order 1 tensor", "SHAPE" },
    { "reshape tensor command changes tensor size", "SHAPE" },
    { "length of permute list doesn't match tensor size", "SHAPE" },
    { "offset vector length doesn't match tensor order", "SHAPE" },
    { "Order of tensor section doesn't match order of tensor from file", "SHAPE" },
    { "Number of indices (=*) does not match tensor order (=*)", "SHAPE" },
    { "Order of tensor \"*\" (= *) doesn't match number of indices (= *)", "SHAPE" },
    { "Tensors are different order", "SHAPE" },
    { "Tensor orders don't match", "SHAPE" },
    { "Range extents don't match", "SHAPE" },
    { "Contraction dimensions don't match", "SHAPE" },
    { "Dimension mismatch*", "SHAPE" },
    { "Too many index names in term", "SHAPE" },
    { "Statement too large to compute", "SHAPE" },

    // Other values.
    { "Cannot insert a negative number of items!", "VALUE" },
    { "substitution table is empty", "VALUE" },
    { "tensor was changed by the function applied to it", "VALUE" },
    { "tensor was changed while its operand was read", "VALUE" },
    { "expected a positive integer thread count but got \"*\"", "VALUE" },
    { "thread count \"*\" is above the limit of *", "VALUE" },
    { "swap list must contain exactly two elements", "VALUE" },

    // Text: expressions and cross-sections.
    { "each item in a tensor cross-section must have one or two elements", "SYNTAX" },
    { "Illegal character \"*\"*", "SYNTAX" },
    { "Premature end of *", "SYNTAX" },
    { "Expecting *", "SYNTAX" },
    { "Expected *", "SYNTAX" },
    { "No assignment operator", "SYNTAX" },
    { "No expression follows assignment operator", "SYNTAX" },
    { "No \"(\" found.", "SYNTAX" },
    { "No number after \"-\" in index range step", "SYNTAX" },
    { "Missing index", "SYNTAX" },
    { "Missing right paren", "SYNTAX" },
    { "Too many indices", "SYNTAX" },
    { "'*' not followed by index set", "SYNTAX" },
    { "Indices cannot be negative", "SYNTAX" },
    { "Index range step cannot be zero", "SYNTAX" },
    { "Expression is nested too deeply", "SYNTAX" },
};

constexpr int kRowCount = static_cast<int>(sizeof(kRows) / sizeof(kRows[0]));

// True when Tcl has set an error code for the failure in progress. Reading the options starts
// the error's trace as a side effect; the saved state undoes that, so the trace Tcl builds when
// the command returns reads as it would without the look.
bool
HasErrorCode(Tcl_Interp *interp)
{
    Tcl_InterpState state = Tcl_SaveInterpState(interp, TCL_ERROR);
    bool set;
    {
        ObjRef options(Tcl_GetReturnOptions(interp, TCL_ERROR));
        ObjRef key(Tcl_NewStringObj("-errorcode", -1));
        Tcl_Obj *codePtr = nullptr;
        set = Tcl_DictObjGet(nullptr, options.get(), key.get(), &codePtr) == TCL_OK && codePtr &&
              std::strcmp(Tcl_GetString(codePtr), "NONE") != 0;
    }
    Tcl_RestoreInterpState(interp, state);
    return set;
}

} // namespace

const ErrorClassRow *
ErrorClassRows(int *count)
{
    *count = kRowCount;
    return kRows;
}

int
ClassifyMessage(const char *message)
{
    for (int i = 0; i < kRowCount; i++) {
        if (Tcl_StringMatch(message, kRows[i].pattern)) {
            return i;
        }
    }
    return -1;
}

int
FinishCommand(Tcl_Interp *interp, int code)
{
    if (code != TCL_ERROR) {
        return code;
    }
    // A message of the package wins over a code an earlier, recovered Tcl call left behind.
    const char *message = Tcl_GetString(Tcl_GetObjResult(interp));
    int row = ClassifyMessage(message);
    if (row >= 0) {
        Tcl_SetErrorCode(interp, "OSTREL", kRows[row].cls, nullptr);
    } else if (!HasErrorCode(interp)) {
#ifdef OSTREL_STRICT_ERRORCODES
        std::fprintf(stderr, "Ostrel: no error class for the message \"%s\"\n", message);
        std::abort();
#endif
        Tcl_SetErrorCode(interp, "OSTREL", "ERROR", nullptr);
    }
    return code;
}

} // namespace ostrel

using namespace ostrel;

extern "C" int
Ostrel_FinishCommand(Tcl_Interp *interp, int code)
{
    return FinishCommand(interp, code);
}

extern "C" int
OstrelInstanceCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return FinishCommand(interp, InstanceCmdBody(clientData, interp, objc, objv));
}

extern "C" int
OstrelCreateCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return FinishCommand(interp, CreateCmdBody(clientData, interp, objc, objv));
}

extern "C" int
OstrelExistsCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return FinishCommand(interp, ExistsCmdBody(clientData, interp, objc, objv));
}

extern "C" int
OstrelExprCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return FinishCommand(interp, ExprCmdBody(clientData, interp, objc, objv));
}
