/* Proves that the public header is valid C: this file is compiled as C99. */

#include "ostrel.h"

/* Checks the public header from the C side through two functions that share no state and can be
   called in either order. One returns 1 or 0 for facts about the Tensor struct and its constants,
   the other a count of function addresses. Neither calls into the library, so no interpreter has
   to exist first. */
int OstrelHeaderIsC(void);

int
OstrelHeaderIsC(void)
{
    Tensor t;
    /* These assignments compile only while the struct keeps these field names; no element storage
       is allocated, so there is nothing to free. */
    t.type = TENSOR_UNSIGNED;
    t.order = MAX_TENSOR_ORDER;
    t.data = 0;
    /* Dividing the byte size by that of an int gives the element count only because dims is an
       array inside the struct; 5 pins the number behind TENSOR_UNSIGNED, the upper bound of loops
       over the element types in other tests. */
    return (int)sizeof(t.dims) / (int)sizeof(int) == MAX_TENSOR_ORDER && t.type == 5;
}

/* Takes the address of every function the header exports, so that a C program including only
 * the header links against each of them; returns how many there are. */
int OstrelHeaderExports(void);

int
OstrelHeaderExports(void)
{
    /* The casts let functions of different signatures share one array. Calling through the cast
       type would be undefined, so the entries are only compared with null. A function added to the
       header needs its own entry here. */
    void (*const exports[])(void) = {
        (void (*)(void))Ostrel_ElemSize,
        (void (*)(void))Ostrel_GetElemValue,
        (void (*)(void))Ostrel_SetElemValue,
        (void (*)(void))Ostrel_GetElemObj,
        (void (*)(void))Ostrel_NElements,
        (void (*)(void))Ostrel_GetElemPtr,
        (void (*)(void))Ostrel_AllocData,
        (void (*)(void))Ostrel_FreeData,
        (void (*)(void))Ostrel_NextIndex,
        (void (*)(void))OstrelGetSectionIndex,
        (void (*)(void))OstrelGetDims,
        (void (*)(void))Ostrel_CheckIndex,
        (void (*)(void))OstrelSectionDims,
        (void (*)(void))OstrelGet,
        (void (*)(void))OstrelPutSection,
        (void (*)(void))Ostrel_Init,
        (void (*)(void))Ostrel_Register,
        (void (*)(void))Ostrel_Lookup,
        (void (*)(void))OstrelFreeRecord,
        (void (*)(void))OstrelInstanceCmd,
        (void (*)(void))OstrelCreateCmd,
        (void (*)(void))OstrelExistsCmd,
        (void (*)(void))OstrelExprCmd,
        (void (*)(void))Ostrel_FinishCommand,
        (void (*)(void))OstrelRead,
        (void (*)(void))OstrelWrite,
        (void (*)(void))OstrelWriteSection,
        (void (*)(void))OstrelReadSection,
        (void (*)(void))OstrelCopySection,
        (void (*)(void))OstrelOpScalar,
        (void (*)(void))OstrelOpTensor,
        (void (*)(void))OstrelContract,
        (void (*)(void))OstrelMultiply,
        (void (*)(void))OstrelOuterProduct,
        (void (*)(void))OstrelFlipIndices,
        (void (*)(void))OstrelPermuteIndices,
        (void (*)(void))OstrelSwap,
        (void (*)(void))OstrelPermute,
        (void (*)(void))OstrelDelete,
        (void (*)(void))OstrelInsert,
        (void (*)(void))OstrelCmpScalar,
        (void (*)(void))OstrelCmpTensor,
        (void (*)(void))OstrelListIndicesScalar,
        (void (*)(void))OstrelListIndicesTensor,
        (void (*)(void))OstrelCountScalar,
        (void (*)(void))OstrelCountTensor,
        (void (*)(void))OstrelHistogram,
        (void (*)(void))OstrelMinMax,
        (void (*)(void))OstrelBoolScalar,
        (void (*)(void))OstrelBoolTensor,
        (void (*)(void))OstrelPutIntoArray,
        (void (*)(void))Ostrel_AddApplyFunc,
        (void (*)(void))OstrelApplyFunc,
        (void (*)(void))OstrelSaturate,
        (void (*)(void))OstrelSubst,
        (void (*)(void))OstrelSequ,
        (void (*)(void))Ostrel_GetFloatArray,
        (void (*)(void))Ostrel_GetDoubleArray,
    };
    int count = 0;
    for (size_t i = 0; i < sizeof(exports) / sizeof(exports[0]); i++) {
        /* The comparison yields 1 or 0, so a null entry would leave the count below the array's
           length. */
        count += exports[i] != 0;
    }
    return count;
}
