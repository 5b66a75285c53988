/*
 * ostrelsum.c --
 *
 *	OstrelSum, a small extension that uses Ostrel's C interface (ostrel.h) from plain C:
 *
 *	  ostrelsum::sum value            the sum of an order-1 tensor or a list of numbers, through
 *	                                  a borrowed double array
 *	  ostrelsum::total tensor         the sum of every element of a tensor of any type and
 *	                                  order, walking the record with the index odometer
 *	  ostrelsum::ramp name n          a new double tensor holding 0, 1, ..., n-1, made in C
 *	  ostrelsum::each tensor var body runs body with var set to each element of an order-1
 *	                                  tensor, finding the tensor again after every run of the
 *	                                  script
 *	  T apply relu                    max(x, 0), an element function added to every tensor's
 *	                                  apply
 *
 *	Ostrel has no stubs table of its own: the extension links libostrel40.so, and requires the
 *	package Ostrel before it calls any function of it, so that the library's own binding of
 *	Tcl's stubs table is made.
 */

#include "ostrel.h"

#include <stdio.h>
#include <string.h>

/* Blocks and records pass between this extension and Ostrel, so both must use one allocator:
 * Tcl's, except in Ostrel's sanitizer builds, which define OSTREL_SYSTEM_ALLOC and take every
 * block from the system allocator, where the sanitizers watch it. An ordinary extension built
 * against an ordinary Ostrel needs none of this. */
#ifdef OSTREL_SYSTEM_ALLOC
#include <stdlib.h>
#undef Tcl_Alloc
#undef Tcl_Free
#define Tcl_Alloc(n) ((char *)malloc(n))
#define Tcl_Free(p) (free(p))
#endif

/* Sets a message of this extension, with its own error code, and returns TCL_ERROR. */
static int
Refuse(Tcl_Interp *interp, const char *kind, Tcl_Obj *messagePtr)
{
    Tcl_SetObjResult(interp, messagePtr);
    Tcl_SetErrorCode(interp, "OSTRELSUM", kind, NULL);
    return TCL_ERROR;
}

/* The record of the tensor named by nameObj, or NULL with Ostrel's own message and its error
 * code {OSTREL NAME}. */
static Tensor *
FindTensor(Tcl_Interp *interp, Tcl_Obj *nameObj)
{
    Tensor *t = Ostrel_Lookup(interp, Tcl_GetString(nameObj));
    if (t == NULL) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("No such tensor \"%s\"", Tcl_GetString(nameObj)));
        Tcl_SetErrorCode(interp, "OSTREL", "NAME", NULL);
    }
    return t;
}

/* ostrelsum::sum value */
static int
SumCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    double *array;
    int count, mustFree, i;
    double sum = 0.0;

    (void)clientData;
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "value");
        return TCL_ERROR;
    }
    /* A double vector is lent as it is (mustFree 0); anything else is a fresh copy. */
    if (Ostrel_GetDoubleArray(interp, Tcl_GetString(objv[1]), &array, &count, &mustFree) !=
        TCL_OK) {
        return Ostrel_FinishCommand(interp, TCL_ERROR);
    }
    /* Nothing runs a script between the call and the end of the loop, so the lent array stays
     * valid throughout. */
    for (i = 0; i < count; i++) {
        sum += array[i];
    }
    if (mustFree) {
        Tcl_Free((char *)array);
    }
    Tcl_SetObjResult(interp, Tcl_NewDoubleObj(sum));
    return TCL_OK;
}

/* ostrelsum::total tensor */
static int
TotalCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int low[MAX_TENSOR_ORDER], high[MAX_TENSOR_ORDER], index[MAX_TENSOR_ORDER];
    double sum = 0.0;
    Tensor *t;
    int k;

    (void)clientData;
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "tensor");
        return TCL_ERROR;
    }
    t = FindTensor(interp, objv[1]);
    if (t == NULL) {
        return TCL_ERROR;
    }
    if (t->data != NULL) {
        for (k = 0; k < t->order; k++) {
            low[k] = index[k] = 0;
            high[k] = t->dims[k] - 1;
        }
        /* Every position once, the last index fastest; an order-0 tensor is its one element. */
        do {
            sum += Ostrel_GetElemValue(Ostrel_GetElemPtr(t, index), t->type);
        } while (Ostrel_NextIndex(t->order, low, high, index));
    }
    Tcl_SetObjResult(interp, Tcl_NewDoubleObj(sum));
    return TCL_OK;
}

/* ostrelsum::ramp name n */
static int
RampCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    Tcl_CmdInfo info;
    Tensor *t;
    int n, i;

    (void)clientData;
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "name n");
        return TCL_ERROR;
    }
    if (Tcl_GetIntFromObj(interp, objv[2], &n) != TCL_OK) {
        return TCL_ERROR;
    }
    if (n < 0) {
        return Refuse(
          interp, "VALUE", Tcl_ObjPrintf("expected a count of 0 or more but got %d", n));
    }
    /* Ostrel_Register replaces a command of that name, as Tcl_CreateObjCommand does: check first.
     */
    if (Tcl_GetCommandInfo(interp, Tcl_GetString(objv[1]), &info)) {
        return Refuse(
          interp,
          "NAME",
          Tcl_ObjPrintf("a command named \"%s\" already exists", Tcl_GetString(objv[1])));
    }
    /* The record comes from Tcl_Alloc: the tensor command frees it with Tcl_Free once deleted. */
    t = (Tensor *)Tcl_Alloc(sizeof(Tensor));
    memset(t, 0, sizeof(Tensor));
    t->type = TENSOR_DOUBLE;
    t->order = 1;
    t->dims[0] = n;
    if (Ostrel_AllocData(interp, t) != TCL_OK) {
        OstrelFreeRecord(t);
        return Ostrel_FinishCommand(interp, TCL_ERROR);
    }
    for (i = 0; i < n; i++) {
        ((double *)t->data)[i] = i;
    }
    /* From here on the command owns the record. */
    Ostrel_Register(interp, t, Tcl_GetString(objv[1]));
    return TCL_OK;
}

/* ostrelsum::each tensor var body */
static int
EachCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    int i, code;

    (void)clientData;
    if (objc != 4) {
        Tcl_WrongNumArgs(interp, 1, objv, "tensor var body");
        return TCL_ERROR;
    }
    for (i = 0;; i++) {
        /* The body may delete, rename, reshape or resize the tensor: the record, its extents and
         * its block are found again before every element, never kept across the script. */
        Tensor *t = FindTensor(interp, objv[1]);
        Tcl_Obj *valuePtr;
        if (t == NULL) {
            return TCL_ERROR;
        }
        if (t->order != 1) {
            return Refuse(interp,
                          "SHAPE",
                          Tcl_ObjPrintf("tensor \"%s\" is not of order 1", Tcl_GetString(objv[1])));
        }
        if (i >= t->dims[0]) {
            break;
        }
        valuePtr =
          Ostrel_GetElemObj((char *)t->data + (size_t)i * Ostrel_ElemSize(t->type), t->type);
        if (Tcl_ObjSetVar2(interp, objv[2], NULL, valuePtr, TCL_LEAVE_ERR_MSG) == NULL) {
            return TCL_ERROR;
        }
        code = Tcl_EvalObjEx(interp, objv[3], 0);
        if (code == TCL_BREAK) {
            break;
        }
        if (code != TCL_OK && code != TCL_CONTINUE) {
            return code;
        }
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* The element function: every tensor's "apply relu" calls it with each element as a double. */
static double
Relu(double x)
{
    return x > 0.0 ? x : 0.0;
}

/* The entry point that "load ... Ostrelsum" calls. */
OSTREL_EXPORT int
Ostrelsum_Init(Tcl_Interp *interp)
{
    static char reluName[] = "relu";

    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) {
        return TCL_ERROR;
    }
    /* Loads Ostrel (if not yet loaded) and runs its Ostrel_Init before any Ostrel function. */
    if (Tcl_PkgRequire(interp, "Ostrel", "4.0", 0) == NULL) {
        return TCL_ERROR;
    }
    /* The apply table is one per process: a second interpreter loading this extension only
     * registers the same function again. */
    Ostrel_AddApplyFunc(reluName, Relu);
    if (Tcl_FindNamespace(interp, "::ostrelsum", NULL, 0) == NULL &&
        Tcl_CreateNamespace(interp, "::ostrelsum", NULL, NULL) == NULL) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "::ostrelsum::sum", SumCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "::ostrelsum::total", TotalCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "::ostrelsum::ramp", RampCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "::ostrelsum::each", EachCmd, NULL, NULL);
    return Tcl_PkgProvideEx(interp, "OstrelSum", "1.0", NULL);
}
