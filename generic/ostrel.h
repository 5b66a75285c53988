/* The layout of this header is kept by hand. */
/* clang-format off */
/*
 * ostrel.h --
 *
 *	The public C interface of Ostrel, dense typed tensors for Tcl.
 *
 * ABI rules:
 *   1. A tensor is a `Tensor` record: type, order, dims[16], data, in that order. All integers are
 *      32-bit signed; element and byte offsets are computed in 32 bits, so a tensor's element
 *      count and byte size stay below 2^31.
 *   2. Elements are stored row-major: the last index varies fastest.
 *   3. A record owns its element block. Blocks come from Tcl_Alloc/Tcl_AttemptAlloc and go back
 *      with Tcl_Free, only through Ostrel_AllocData and Ostrel_FreeData (and OstrelFreeRecord).
 *      Records found with Ostrel_Lookup belong to their tensor command: never free them, and never
 *      keep them across script evaluation that could delete the command.
 *   4. Operations that build a new tensor fill a caller-supplied record that owns no block on entry;
 *      on success the caller owns the block and frees it with Ostrel_FreeData; on failure no block
 *      is left.
 *   5. Every function that can fail takes the interpreter first and returns TCL_OK or TCL_ERROR,
 *      with the message as the interpreter result. Section operations take the interpreter, the
 *      tensor, its inclusive low and high bounds, then their own arguments.
 *   6. Only names beginning with "Ostrel" are exported; all are plain C symbols.
 */

#ifndef OSTREL_H
#define OSTREL_H


#include <tcl.h>

#if defined(_WIN32)
#define OSTREL_EXPORT __declspec(dllexport)
#else
#define OSTREL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_TENSOR_ORDER 16

/* Element type codes, in the order of their script names. */
typedef enum ElemType {
    TENSOR_DOUBLE = 0,   /* "double", 8 bytes */
    TENSOR_FLOAT = 1,    /* "float", 4 bytes */
    TENSOR_INT = 2,      /* "int", 4 bytes, signed */
    TENSOR_BYTE = 3,     /* "byte", 1 byte, read as 0 to 255 */
    TENSOR_SHORT = 4,    /* "short", 2 bytes, read as 0 to 65535 */
    TENSOR_UNSIGNED = 5  /* "unsigned", 4 bytes, read as 0 to 2^32-1 */
} ElemType;

typedef struct Tensor {
    int type;                   /* an ElemType code */
    int order;                  /* number of indices, 0 to MAX_TENSOR_ORDER */
    int dims[MAX_TENSOR_ORDER]; /* extent of each index below order */
    void *data;                 /* element block, or NULL when some extent is 0 */
} Tensor;

/*
 * Record and elements.
 */

/* Bytes of one element of the type. A code outside 0 to 5 is an internal consistency failure:
 * a message goes to stderr and the process aborts. */
OSTREL_EXPORT int Ostrel_ElemSize(int type);
/* The element at elem, read as a double. */
OSTREL_EXPORT double Ostrel_GetElemValue(const void *elem, int type);
/* Stores value at elem: integer types truncate toward zero; byte, short and unsigned wrap
 * modulo their width; "int" stores -2^31 for a value that does not fit or a NaN. */
OSTREL_EXPORT void Ostrel_SetElemValue(void *elem, int type, double value);
/* A new object holding the element: a double for "double" and "float", a wide integer for
 * "unsigned", an integer otherwise. */
OSTREL_EXPORT Tcl_Obj *Ostrel_GetElemObj(const void *elem, int type);
/* The element count of a record: the product of its extents, 1 for order 0. */
OSTREL_EXPORT int Ostrel_NElements(const Tensor *t);
/* The address of the element at index; the index is not checked (see Ostrel_CheckIndex). */
OSTREL_EXPORT void *Ostrel_GetElemPtr(const Tensor *t, const int index[]);
/* Gives the record a zeroed block for its type and extents, or NULL data when some extent is 0.
 * On failure leaves "Number of tensor elements is negative!", "tensor is too large" or
 * "couldn't allocate memory for tensor"; a type or order out of range aborts. */
OSTREL_EXPORT int Ostrel_AllocData(Tcl_Interp *interp, Tensor *t);
/* Frees the record's block, if any, and sets data to NULL. */
OSTREL_EXPORT void Ostrel_FreeData(Tensor *t);
/* Steps index through the box low..high in row-major order: 1 when it moved, 0 (index back at
 * low) after the last position. */
OSTREL_EXPORT int Ostrel_NextIndex(int n, const int low[], const int high[], int index[]);

/*
 * Cross-sections and dimension lists.
 */

/* Reads a cross-section specification (one item per index: "*", {i} or {low high}) into
 * inclusive bounds. A position is an integer or one of Tcl's index forms end, end-N, end+N,
 * M+N, M-N, end being the last position of its index. Leaves the list, integer or range message
 * on failure; low and high may be partly written. */
OSTREL_EXPORT int OstrelGetSectionIndex(Tcl_Interp *interp, Tcl_Obj *spec, const Tensor *t,
                                        int low[], int high[]);
/* Reads a list of at most MAX_TENSOR_ORDER non-negative extents. Leaves the list, integer,
 * "too many tensor indices" or "negative tensor indices not allowed" message on failure. */
OSTREL_EXPORT int OstrelGetDims(Tcl_Interp *interp, Tcl_Obj *list, int *count, int dims[]);
/* TCL_OK when every entry of index lies inside the tensor; otherwise leaves
 * "tensor index K out of range" for the first K that does not. */
OSTREL_EXPORT int Ostrel_CheckIndex(Tcl_Interp *interp, const Tensor *t, const int index[]);
/* The reduced shape of a section: the extents of the indices spanning more than one position
 * and their index numbers; an empty section reduces to the single extent 0. */
OSTREL_EXPORT void OstrelSectionDims(int order, const int low[], const int high[],
                                     int *sectionOrder, int sectionDims[], int keptIndex[]);

/*
 * Nested lists.
 */

/* Fills a record that owns no block from a nested list: the type must be set on entry (an
 * invalid one aborts); order, extents and block are set. On failure leaves the list or number
 * message and no block. */
OSTREL_EXPORT int OstrelGet(Tcl_Interp *interp, Tcl_Obj *list, Tensor *t);
/* Sets the section, in its reduced shape, as a nested list result. Fails with
 * "result is too large" when a level holds more items than a list can, or the allocation
 * message. */
OSTREL_EXPORT int OstrelPutSection(Tcl_Interp *interp, const Tensor *t, const int low[],
                                   const int high[]);

/*
 * Initialisation, registry and script commands.
 */

/* Binds the stubs table, creates ostrel::create, ostrel::exists, ostrel::expr and
 * ostrel::threads and provides the package "Ostrel" 4.0. */
OSTREL_EXPORT int Ostrel_Init(Tcl_Interp *interp);
/* Creates the tensor command of the name owning the record (released with OstrelFreeRecord);
 * an existing command of that name is replaced. */
OSTREL_EXPORT Tcl_Command Ostrel_Register(Tcl_Interp *interp, Tensor *t, const char *name);
/* The record of the tensor command of that name, or NULL; sets no message. */
OSTREL_EXPORT Tensor *Ostrel_Lookup(Tcl_Interp *interp, const char *name);
/* Frees a record and its block; NULL is ignored. The tensor commands' delete procedure. */
OSTREL_EXPORT void OstrelFreeRecord(ClientData t);
/* The object procedures of a tensor command (client data: its record), ostrel::create,
 * ostrel::exists and ostrel::expr. */
OSTREL_EXPORT int OstrelInstanceCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                                    Tcl_Obj *const objv[]);
OSTREL_EXPORT int OstrelCreateCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                                  Tcl_Obj *const objv[]);
OSTREL_EXPORT int OstrelExistsCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                                  Tcl_Obj *const objv[]);
OSTREL_EXPORT int OstrelExprCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                                Tcl_Obj *const objv[]);

/* Every function that fails sets its message and -errorcode {OSTREL class} together (a message of
 * Tcl's own keeps Tcl's code). On TCL_ERROR this gives a failure that has no code {OSTREL ERROR};
 * returns code unchanged. */
OSTREL_EXPORT int Ostrel_FinishCommand(Tcl_Interp *interp, int code);

/* Tensor files on channels. Each leaves the channel's options as it found them. */
/* Reads the next file on the channel (binary or ASCII tensor file, NumPy .npy file, Netpbm
 * image) into a record owning no block; on failure no block is left. */
OSTREL_EXPORT int OstrelRead(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan);
/* Writes the whole tensor as one tensor file, binary when binary is nonzero, else ASCII. */
OSTREL_EXPORT int OstrelWrite(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, int binary);
/* Writes the section low ... high as a tensor file of its own; every index keeps its place. */
OSTREL_EXPORT int OstrelWriteSection(Tcl_Interp *interp, Tensor *t, int *low, int *high,
                                     Tcl_Channel chan, int binary);
/* Reads one file into the section low ... high, converting each element; a failure changes
 * nothing. */
OSTREL_EXPORT int OstrelReadSection(Tcl_Interp *interp, Tensor *t, int *low, int *high,
                                    Tcl_Channel chan);

/*
 * Section copy and element-wise arithmetic. An arithmetic code op is 'c' (assign), '+', '-',
 * '*' or '/'; combining is done in double and stored with the destination's conversion, and a
 * zero divisor leaves its element unchanged.
 */

/* Copies the source section into the destination section; both must reduce to the same shape,
 * else the order or extent message is left and nothing is written. */
OSTREL_EXPORT int OstrelCopySection(Tcl_Interp *interp, Tensor *dest, int *destLow, int *destHigh,
                                    Tensor *src, int *srcLow, int *srcHigh);
/* Combines every element of the section with value under op. Never fails; an unknown code
 * changes nothing. */
OSTREL_EXPORT int OstrelOpScalar(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op,
                                 double value);
/* Combines the destination section with the source section element by element under op; the
 * shapes are checked as for OstrelCopySection. An unknown code changes nothing. */
OSTREL_EXPORT int OstrelOpTensor(Tcl_Interp *interp, Tensor *dest, int *destLow, int *destHigh,
                                 int op, Tensor *src, int *srcLow, int *srcHigh);

/*
 * Contraction, multiplication and outer product. Each fills a result record owning no block;
 * on failure it leaves the reason and no block.
 */

/* Sums t over the listed indices, all set equal, into a double tensor of the other indices. */
OSTREL_EXPORT int OstrelContract(Tcl_Interp *interp, Tensor *t, int count, int *indices,
                                 Tensor *result);
/* Contracts index indices[0] of the first tensor with indices[1] of the second; the result has
 * the operands' common type, or double when they differ. */
OSTREL_EXPORT int OstrelMultiply(Tcl_Interp *interp, Tensor *tensors[2], int indices[2],
                                 Tensor *result);
/* R[a, b] = A[a] * B[b], in double. */
OSTREL_EXPORT int OstrelOuterProduct(Tcl_Interp *interp, Tensor *tensors[2], Tensor *result);

/* Index rearrangement. Each moves the elements into a new block, installed only once every check
 * and the allocation have succeeded (the swap works in place). */
/* Reverses the tensor along each listed index (entries distinct, below the order). */
OSTREL_EXPORT int OstrelFlipIndices(Tcl_Interp *interp, Tensor *t, int *indices, int count);
/* Reorders the indices: new index j is old index perm[j]; count must equal the order. */
OSTREL_EXPORT int OstrelPermuteIndices(Tcl_Interp *interp, Tensor *t, int *perm, int count);
/* Exchanges slices pair[0] and pair[1] along index q (q below the order, both below dims[q]). */
OSTREL_EXPORT int OstrelSwap(Tcl_Interp *interp, Tensor *t, int q, int *pair);
/* Reorders the slices along index q: new slice i is old slice perm[i] (a permutation). */
OSTREL_EXPORT int OstrelPermute(Tcl_Interp *interp, Tensor *t, int q, int *perm);
/* Removes the count distinct slices listed along index q; sorts the list in place. */
OSTREL_EXPORT int OstrelDelete(Tcl_Interp *interp, Tensor *t, int q, int count, int *list);
/* Inserts count zero slices along index q before slice pos (0 <= pos <= dims[q]); a result
 * too large for 32-bit offsets is refused with "tensor is too large". */
OSTREL_EXPORT int OstrelInsert(Tcl_Interp *interp, Tensor *t, int count, int q, int pos);

/*
 * Comparisons and index searches. A comparison code op is '=', '!' (not equal), '<', '>',
 * 'g' (>=) or 'l' (<=); any other code never holds. Elements compare as doubles: a NaN fails
 * every relation but '!'. A second section must reduce to the first's shape, else the order or
 * extent message is left.
 */

/* Sets the boolean result: 1 when the relation holds for every element (an empty section
 * gives 1). */
OSTREL_EXPORT int OstrelCmpScalar(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op,
                                  double value);
OSTREL_EXPORT int OstrelCmpTensor(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op,
                                  Tensor *other, int *otherLow, int *otherHigh);
/* Sets the result to the list of the elements where the relation holds, each given by the index
 * numbers listed in components (one number bare, several as a sublist, none as nothing).
 * Fails with "tensor index component number out of range" or "result is too large". */
OSTREL_EXPORT int OstrelListIndicesScalar(Tcl_Interp *interp, Tensor *t, int *low, int *high,
                                          int *components, int ncomponents, int op, double value);
OSTREL_EXPORT int OstrelListIndicesTensor(Tcl_Interp *interp, Tensor *t, int *low, int *high,
                                          int *components, int ncomponents, int op, Tensor *other,
                                          int *otherLow, int *otherHigh);
/* Sets the result to the number of elements where the relation holds, as a wide integer (an
 * empty section gives 0). */
OSTREL_EXPORT int OstrelCountScalar(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op,
                                    double value);
OSTREL_EXPORT int OstrelCountTensor(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op,
                                    Tensor *other, int *otherLow, int *otherHigh);
/* Sets the result to the counts of each value of a byte or short section, a list of 256 or 65536
 * wide integers indexed by value. Any other type fails with "histogram takes a byte or short
 * tensor, not a tensor of type "<type>"". */
OSTREL_EXPORT int OstrelHistogram(Tcl_Interp *interp, Tensor *t, int *low, int *high);

/*
 * Min/max, boolean masks and export to array variables.
 */

/* With indices 0, sets the result {min max} as doubles; otherwise {minIndex maxIndex}, each a
 * full index vector. Ties keep the first position. An empty section gives {1.0 0.0}, or index
 * vectors of -1. */
OSTREL_EXPORT int OstrelMinMax(Tcl_Interp *interp, Tensor *t, int *low, int *high, int indices);
/* Fills mask, a record owning no block, with a byte tensor of the section's reduced shape:
 * 1 where the relation holds, else 0. */
OSTREL_EXPORT int OstrelBoolScalar(Tcl_Interp *interp, Tensor *t, int *low, int *high, int op,
                                   double value, Tensor *mask);
/* As OstrelBoolScalar against a second section, which must reduce to the same shape, else it
 * leaves the message that the tensors must be the same size. */
OSTREL_EXPORT int OstrelBoolTensor(Tcl_Interp *interp, Tensor *t, int *low, int *high,
                                   Tensor *other, int *otherLow, int *otherHigh, int op,
                                   Tensor *mask);
/* Sets arrayName(i,j,...) for each element meeting the condition, indices shifted by offsets.
 * condition: 0 always, 1 ==, 2 !=, 3 >, 4 >=, 5 <, 6 <= value; any other number exports
 * nothing. An export too large to list leaves "result is too large" and sets nothing. */
OSTREL_EXPORT void OstrelPutIntoArray(Tcl_Interp *interp, Tensor *t, int *low, int *high,
                                      Tcl_Obj *arrayName, int condition, double value,
                                      int *offsets);

/* Element maps over a section. */
/* Registers func for OstrelApplyFunc under name (copied), replacing any earlier entry, a built-in
 * (sin, cos, tan, asin, acos, atan, sinh, cosh, tanh, sqrt, exp, log, log10, floor, fabs) too. */
OSTREL_EXPORT void Ostrel_AddApplyFunc(char *name, double (*func)(double));
/* Replaces each element x of the section by func(x) for the function registered as name; fails,
 * changing nothing, for an unknown name on a non-empty section. */
OSTREL_EXPORT int OstrelApplyFunc(Tcl_Interp *interp, Tensor *t, int *low, int *high, char *name);
/* Stores lo into elements below lo and hi into elements above hi; others (and NaN) stay. */
OSTREL_EXPORT void OstrelSaturate(Tensor *t, int *low, int *high, double lo, double hi);
/* Stores table[k] into each element, k its value truncated and clamped to 0 ... n-1; NaN stays. */
OSTREL_EXPORT void OstrelSubst(Tensor *t, int *low, int *high, int n, double *table);
/* Numbers the section's elements 0, 1, 2, ... in storage order. */
OSTREL_EXPORT void OstrelSequ(Tensor *t, int *low, int *high);

/* Float and double arrays for other extensions, from an order-1 tensor's name or a list. */
/* A float tensor is lent (*mustFree 0, valid while the tensor keeps its block); anything else is
 * converted into a new block (*mustFree 1) that the caller releases with Tcl_Free. */
OSTREL_EXPORT int Ostrel_GetFloatArray(Tcl_Interp *interp, const char *value, float **array,
                                       int *count, int *mustFree);
/* The same for doubles: a double tensor is lent, anything else converted exactly. */
OSTREL_EXPORT int Ostrel_GetDoubleArray(Tcl_Interp *interp, const char *value, double **array,
                                        int *count, int *mustFree);

#ifdef __cplusplus
}
#endif

/* clang-format on */

#endif /* OSTREL_H */
