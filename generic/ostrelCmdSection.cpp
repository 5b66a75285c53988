// ostrelCmdSection.cpp --
//
//	The section subcommands write, writechannel, saturate, substitute, sequence and apply. They
//	read their words and build their arguments; the element loops live in the operations files.

#include "ostrelHooks.hpp"
#include "ostrelIO.hpp"
#include "ostrelOwn.hpp"
#include "ostrelShape.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

namespace ostrel {

namespace {

// The format words, for explanations.
constexpr const char *kFormatWords[] = { "binary", "ascii", "text", "npy", "pgm", "ppm", "pam" };

// Reads the optional format word: "binary" (the default), "ascii" or "text" for tensor files,
// "npy" for a NumPy array file, "pgm", "ppm" or "pam" for a Netpbm image.
int
ReadFormat(Tcl_Interp *interp, Tcl_Obj *wordPtr, FileFormat *format)
{
    if (!wordPtr || WordIs(wordPtr, "binary")) {
        *format = FileFormat::Binary;
    } else if (WordIs(wordPtr, "ascii") || WordIs(wordPtr, "text")) {
        *format = FileFormat::Ascii;
    } else if (WordIs(wordPtr, "npy")) {
        *format = FileFormat::Npy;
    } else if (WordIs(wordPtr, "pgm")) {
        *format = FileFormat::Pgm;
    } else if (WordIs(wordPtr, "ppm")) {
        *format = FileFormat::Ppm;
    } else if (WordIs(wordPtr, "pam")) {
        *format = FileFormat::Pam;
    } else {
        Fail(interp, kArgs, "Unknown tensor file format \"", wordPtr, "\"");
        return ExplainWord(interp, "file format", wordPtr, TableOf(kFormatWords));
    }
    return TCL_OK;
}

// Checks the words after write or writechannel: a target, then an optional format.
int
ReadWriteWords(Tcl_Interp *interp,
               int objc,
               Tcl_Obj *const objv[],
               int p,
               const char *what,
               const char *subcommand,
               FileFormat *format)
{
    int after = objc - p - 1;
    if (after < 1) {
        Fail(interp, kArgs, "Missing ", what, " for tensor ", subcommand);
        return Explain(interp, "nothing follows \"", subcommand, "\"");
    }
    if (after > 2) {
        Fail(interp, kArgs, "Too many args follow ", what, " for tensor ", subcommand);
        return Explain(interp,
                       "\"",
                       subcommand,
                       "\" takes a ",
                       what,
                       " and a format but ",
                       after,
                       " words follow it, the third ",
                       Quoted(objv[p + 3]));
    }
    return ReadFormat(interp, after == 2 ? objv[p + 2] : nullptr, format);
}

// Fills a table of doubles from a number list, a NaN word giving NaN as in any list of numbers;
// fails with the interpreter's message.
int
ListTable(Tcl_Interp *interp, Tcl_Obj *listPtr, int *n, TclBlock<double> *table)
{
    Tcl_Obj **items;
    if (Tcl_ListObjGetElements(interp, listPtr, n, &items) != TCL_OK) {
        return TCL_ERROR;
    }
    if (*n == 0) {
        return TCL_OK;
    }
    *table = AttemptBlock<double>(*n);
    if (!*table) {
        return Fail(interp, kNoMem, "out of storage");
    }
    for (int i = 0; i < *n; i++) {
        if (GetListDouble(interp, items[i], &(*table)[i]) != TCL_OK) {
            return ExplainListItem(interp, i, items[i], false);
        }
    }
    return TCL_OK;
}

// The table of an order-1 tensor: a double tensor's block itself, else a converted copy. A table
// that shares bytes with the target's block is copied too, so that every lookup reads the table
// as it was before the command, whatever order the elements are written in.
int
TensorTable(Tcl_Interp *interp,
            const Tensor *src,
            const Tensor *target,
            int *n,
            TclBlock<double> *copy,
            const double **table)
{
    if (src->order != 1) {
        Fail(interp, kShape, "tensor substitution table must be order-1 tensor");
        return Explain(interp, "the table tensor has order ", src->order);
    }
    *n = src->dims[0];
    if (*n == 0 || (src->type == TENSOR_DOUBLE && !Overlap(src, target))) {
        *table = static_cast<const double *>(src->data);
        return TCL_OK;
    }
    *copy = AttemptBlock<double>(*n);
    if (!*copy) {
        return Fail(interp, kNoMem, "out of storage");
    }
    DispatchType(src->type, [&](auto tag) {
        using S = decltype(tag);
        const S *s = static_cast<const S *>(src->data);
        for (int i = 0; i < *n; i++) {
            (*copy)[i] = ElemTraits<S>::ToDouble(s[i]);
        }
    });
    *table = copy->get();
    return TCL_OK;
}

} // namespace

// tensor ?section spec? write fileName ?binary|ascii|text|npy|pgm|ppm|pam?
int
WriteCmd(Tcl_Interp *interp, Tensor *t, int *low, int *high, int objc, Tcl_Obj *const objv[], int p)
{
    FileFormat format = FileFormat::Binary;
    if (ReadWriteWords(interp, objc, objv, p, "file", "write", &format) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Obj *pathPtr = objv[p + 1];
    if (format == FileFormat::Pgm || format == FileFormat::Ppm || format == FileFormat::Pam) {
        // An image the section cannot be is refused before a file is made for it.
        Tensor shape{};
        shape.type = t->type;
        shape.order = t->order;
        for (int k = 0; k < t->order; k++) {
            shape.dims[k] = high[k] - low[k] + 1;
        }
        if (CheckPmImage(interp, &shape, format) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    // Data files are not made executable.
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, pathPtr, "w", 0666);
    if (!chan) {
        // Tcl's own message says why the file could not be opened.
        ObjRef reason(Tcl_GetObjResult(interp));
        Fail(interp, kFile, "Couldn't open file \"", pathPtr, "\" for writing");
        return Explain(interp, reason.get());
    }
    if (WriteSectionAs(interp, t, low, high, chan, format) != TCL_OK) {
        // The write's message stands; the file is closed all the same.
        Tcl_Close(nullptr, chan);
        return TCL_ERROR;
    }
    // A failure to flush the last bytes on closing is a failed write too.
    return Tcl_Close(interp, chan);
}

// tensor ?section spec? writechannel channelName ?binary|ascii|text|npy|pgm|ppm|pam?
int
WriteChannelCmd(Tcl_Interp *interp,
                Tensor *t,
                int *low,
                int *high,
                int objc,
                Tcl_Obj *const objv[],
                int p)
{
    FileFormat format = FileFormat::Binary;
    if (ReadWriteWords(interp, objc, objv, p, "channel", "writechannel", &format) != TCL_OK) {
        return TCL_ERROR;
    }
    Tcl_Obj *namePtr = objv[p + 1];
    int mode;
    Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(namePtr), &mode);
    if (!chan) {
        Fail(interp, kFile, "Channel \"", namePtr, "\" is not open");
        return Explain(
          interp, "no channel named ", Quoted(namePtr), " is open in this interpreter");
    }
    if (!(mode & TCL_WRITABLE)) {
        Fail(interp, kFile, "Channel \"", namePtr, "\" is not writable");
        return Explain(interp, "channel ", Quoted(namePtr), " is open for reading only");
    }
    return WriteSectionAs(interp, t, low, high, chan, format);
}

// tensor ?section spec? saturate lo hi
int
SaturateCmd(Tcl_Interp *interp,
            Tensor *t,
            int *low,
            int *high,
            int objc,
            Tcl_Obj *const objv[],
            int p)
{
    if (objc != p + 3) {
        InstanceUsage(interp, objv[0]);
        return ExplainExtraWords(interp, objv[p], objc, objv, p + 1, 2);
    }
    double lo, hi;
    if (Tcl_GetDoubleFromObj(interp, objv[p + 1], &lo) != TCL_OK) {
        return ExplainNumber(interp, "the low bound", objv[p + 1]);
    }
    if (Tcl_GetDoubleFromObj(interp, objv[p + 2], &hi) != TCL_OK) {
        return ExplainNumber(interp, "the high bound", objv[p + 2]);
    }
    OstrelSaturate(t, low, high, lo, hi);
    return TCL_OK;
}

// tensor ?section spec? substitute table: an order-1 tensor's name or a list of numbers.
int
SubstituteCmd(Tcl_Interp *interp,
              Tensor *t,
              int *low,
              int *high,
              int objc,
              Tcl_Obj *const objv[],
              int p)
{
    if (objc != p + 2) {
        InstanceUsage(interp, objv[0]);
        return ExplainExtraWords(interp, objv[p], objc, objv, p + 1, 1);
    }
    Tcl_Obj *wordPtr = objv[p + 1];
    int n = 0;
    TclBlock<double> owned;
    const double *table = nullptr;
    if (const Tensor *src = Ostrel_Lookup(interp, Tcl_GetString(wordPtr))) {
        if (TensorTable(interp, src, t, &n, &owned, &table) != TCL_OK) {
            return TCL_ERROR;
        }
    } else {
        if (ListTable(interp, wordPtr, &n, &owned) != TCL_OK) {
            return TCL_ERROR;
        }
        table = owned.get();
    }
    if (n == 0) {
        Fail(interp, kValue, "substitution table is empty");
        return Explain(interp, "the table ", Quoted(wordPtr), " holds no value");
    }
    OstrelSubst(t, low, high, n, const_cast<double *>(table));
    return TCL_OK;
}

// tensor ?section spec? sequence
int
SequenceCmd(Tcl_Interp *interp,
            Tensor *t,
            int *low,
            int *high,
            int objc,
            Tcl_Obj *const objv[],
            int p)
{
    if (objc != p + 1) {
        InstanceUsage(interp, objv[0]);
        return ExplainExtraWords(interp, objv[p], objc, objv, p + 1, 0);
    }
    OstrelSequ(t, low, high);
    return TCL_OK;
}

// tensor ?section spec? apply functionName
int
ApplyCmd(Tcl_Interp *interp, Tensor *t, int *low, int *high, int objc, Tcl_Obj *const objv[], int p)
{
    if (objc == p + 1) {
        Fail(interp, kArgs, "\"apply\" must be followed by a function name");
        return ExplainExtraWords(interp, objv[p], objc, objv, p + 1, 1);
    }
    if (objc > p + 2) {
        Fail(interp, kArgs, "extraneous arguments follow apply tensor command");
        return ExplainExtraWords(interp, objv[p], objc, objv, p + 1, 1);
    }
    return OstrelApplyFunc(interp, t, low, high, Tcl_GetString(objv[p + 1]));
}

} // namespace ostrel
