// ostrelHooks.hpp --
//
//	Hooks between the command files: the apply table, the test of whether a command is a tensor,
//	"put into", the shape and word explanations of the tensor command, and the products formed
//	into a target.
//	Nothing here is exported.

#ifndef OSTREL_HOOKS_HPP
#define OSTREL_HOOKS_HPP

#include "ostrel.h"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"

namespace ostrel {

// ---------------------------------------------------------------------------------------------
// Hooks between the command files.

// A function of the apply table.
using ApplyFunc = double (*)(double);

// The function of the apply table registered as name (the built-ins loaded first), or null. Takes
// the table's lock; safe from any thread.
ApplyFunc FindApplyFunc(const char *name);

// The tensor of a command, or null when the command is no tensor's: the one test of whether a
// command is a tensor.
Tensor *TensorOfCommand(const Tcl_CmdInfo &info);

// The export of "put into": sets arrayName(i,j,...) for every element of the section that meets
// the condition (a number into kPutConditions), indices shifted by offsets. Fails with
// kResultTooLarge, setting nothing, when the names and values would pass the list limit.
int PutIntoArray(Tcl_Interp *interp,
                 Tensor *t,
                 int *low,
                 int *high,
                 Tcl_Obj *arrayName,
                 int condition,
                 double value,
                 int *offsets);

// The phrases of a shape-mismatch message, which differ by operation: "<order>a<orderVs>b)" and
// "dimension of index k<dim>a<dimVs>b)".
struct ShapeWords
{
    const char *order;
    const char *orderVs;
    const char *dim;
    const char *dimVs;
};

// Explains two reduced shapes that differ, the section's a and the operand's b: in order (k
// negative) or in extent k. Returns TCL_ERROR.
int ExplainShapes(Tcl_Interp *interp, const ReducedShape &a, const ReducedShape &b, int k);

// Checks that two reduced shapes are equal; otherwise sets the message in the operation's words,
// explains the shapes and returns TCL_ERROR.
int CheckSameShape(Tcl_Interp *interp,
                   const ReducedShape &a,
                   const ReducedShape &b,
                   const ShapeWords &words);

// Sets the tensor command's usage message and returns TCL_ERROR.
int InstanceUsage(Tcl_Interp *interp, Tcl_Obj *wordPtr);

// Explains a word count: '"word" takes one word but 3 follow it, the first "x"', or '... but
// nothing follows it'. The words after wordPtr are objv[first] ... objv[objc - 1]. Returns
// TCL_ERROR.
int ExplainExtraWords(Tcl_Interp *interp,
                      Tcl_Obj *wordPtr,
                      int objc,
                      Tcl_Obj *const objv[],
                      int first,
                      int allowed);

// Explains a word in a tensor command's subcommand or operator position (objv[p]) that is none.
int ExplainUnknownWord(Tcl_Interp *interp, Tcl_Obj *const objv[], int p);

// Explains a name that names no tensor: a command of another kind, or no command.
int ExplainNoTensor(Tcl_Interp *interp, Tcl_Obj *namePtr);

// Finds the tensor a word names; fails with "No such tensor", explained.
int LookupTensor(Tcl_Interp *interp, Tcl_Obj *namePtr, Tensor **t);

// Explains a word that is no number ('<what> is "abc", which is no number') and an item of a
// list that is no integer (or no number: integer false). Return TCL_ERROR.
int ExplainNumber(Tcl_Interp *interp, const char *what, Tcl_Obj *wordPtr);
int ExplainListItem(Tcl_Interp *interp, int i, Tcl_Obj *itemPtr, bool integer = true);

// Explains a dimension number that names no index of a tensor of the given order.
int ExplainDimension(Tcl_Interp *interp, int dim, int order);

// The products of the "=" operand forms: OstrelContract, OstrelMultiply and OstrelOuterProduct,
// formed straight into `into` (null for none) when the result is double and `into` is a double
// tensor of the result's dimensions whose block no operand's overlaps; *direct then tells so and
// result stays without a block. A failure leaves `into` unchanged.
int ContractInto(Tcl_Interp *interp,
                 Tensor *t,
                 int count,
                 int *indices,
                 Tensor *into,
                 Tensor *result,
                 bool *direct);
int MultiplyInto(Tcl_Interp *interp,
                 Tensor *tensors[2],
                 int indices[2],
                 Tensor *into,
                 Tensor *result,
                 bool *direct);
int OuterInto(Tcl_Interp *interp, Tensor *tensors[2], Tensor *into, Tensor *result, bool *direct);

} // namespace ostrel

#endif // OSTREL_HOOKS_HPP
