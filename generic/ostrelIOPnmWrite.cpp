// ostrelIOPnmWrite.cpp --
//
//	Raw PGM (P5) and PPM (P6) export of byte tensors with maxval 255: a gray image is a tensor
// of 	height x width, a color image one of height x width x 3, the shapes the Netpbm reader makes.

#include "ostrelIO.hpp"

namespace ostrel {

namespace {

// The shape as "{d0 d1 ...}" for messages: at most 16 extents of 10 digits.
FixedText<200>
ShapeText(const Tensor *t)
{
    FixedText<200> s;
    s << '{';
    for (int k = 0; k < t->order; k++) {
        if (k > 0) {
            s << ' ';
        }
        s.Int(t->dims[k]);
    }
    return s << '}';
}

} // namespace

int
CheckPmImage(Tcl_Interp *interp, const Tensor *t, bool color)
{
    const char *kind = color ? "PPM" : "PGM";
    if (t->type != TENSOR_BYTE) {
        return Fail(interp,
                    "cannot write a ",
                    kTypeNames[t->type],
                    " tensor as a ",
                    kind,
                    " image: only byte tensors can be written as images");
    }
    bool shapeOk = color ? t->order == 3 && t->dims[2] == 3 : t->order == 2;
    if (!shapeOk) {
        return Fail(interp,
                    "cannot write a tensor of shape ",
                    ShapeText(t),
                    " as a ",
                    kind,
                    " image: it must be height x width",
                    color ? " x 3" : "");
    }
    if (t->dims[0] == 0 || t->dims[1] == 0) {
        return Fail(interp,
                    "cannot write a tensor of shape ",
                    ShapeText(t),
                    " as a ",
                    kind,
                    " image: an image needs at least one pixel");
    }
    return TCL_OK;
}

int
WritePmFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan, bool color)
{
    if (CheckPmImage(interp, t, color) != TCL_OK) {
        return TCL_ERROR;
    }
    const char *kind = color ? "PPM" : "PGM";
    char header[64];
    int n = std::snprintf(
      header, sizeof(header), "P%c\n%d %d\n255\n", color ? '6' : '5', t->dims[1], t->dims[0]);
    if (Tcl_Write(chan, header, n) != n) {
        return Fail(interp, "Error writing header of ", kind, " image");
    }
    int bytes = Ostrel_NElements(t);
    if (Tcl_Write(chan, static_cast<const char *>(t->data), bytes) != bytes) {
        return Fail(interp, "Error writing pixels of ", kind, " image");
    }
    return TCL_OK;
}

} // namespace ostrel
