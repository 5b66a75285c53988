// ostrelIOPnmWrite.cpp --
//
//	Netpbm export of byte tensors (maxval 255) and short tensors (maxval 65535, two-byte
//	samples, most significant byte first): raw PGM (P5) of height x width or height x width x 1,
//	raw PPM (P6) of height x width x 3, and PAM (P7) of height x width or height x width x
//	depth, the shapes the Netpbm reader makes.

#include "ostrelIO.hpp"
#include "ostrelText.hpp"
#include "ostrelTypes.hpp"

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

const char *
ImageName(FileFormat format)
{
    return format == FileFormat::Ppm ? "PPM" : format == FileFormat::Pam ? "PAM" : "PGM";
}

// The shapes an image format takes, as the refusal names them.
const char *
ImageShapes(FileFormat format)
{
    switch (format) {
    case FileFormat::Ppm:
        return "height x width x 3";
    case FileFormat::Pam:
        return "height x width or height x width x depth (depth 1 or more)";
    default:
        return "height x width or height x width x 1";
    }
}

bool
ImageShapeOk(const Tensor *t, FileFormat format)
{
    switch (format) {
    case FileFormat::Ppm:
        return t->order == 3 && t->dims[2] == 3;
    case FileFormat::Pam:
        return t->order == 2 || (t->order == 3 && t->dims[2] >= 1);
    default:
        return t->order == 2 || (t->order == 3 && t->dims[2] == 1);
    }
}

// The TUPLTYPE of a PAM image of the given depth, or null for depths that have none.
const char *
TupleType(int depth)
{
    static const char *const kTypes[] = { "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA" };
    return depth >= 1 && depth <= 4 ? kTypes[depth - 1] : nullptr;
}

// Writes the samples of a short tensor most significant byte first, in pieces.
bool
WriteShortSamples(Tcl_Channel chan, const uint16_t *p, int64_t n, int64_t *written)
{
    const int64_t kPiece = 8192;
    unsigned char buf[2 * kPiece];
    for (int64_t done = 0; done < n;) {
        int64_t m = std::min(n - done, kPiece);
        for (int64_t k = 0; k < m; k++) {
            buf[2 * k] = static_cast<unsigned char>(p[done + k] >> 8);
            buf[2 * k + 1] = static_cast<unsigned char>(p[done + k] & 0xff);
        }
        int bytes = static_cast<int>(2 * m);
        if (Tcl_Write(chan, reinterpret_cast<const char *>(buf), bytes) != bytes) {
            return false;
        }
        *written += bytes;
        done += m;
    }
    return true;
}

} // namespace

int
CheckPmImage(Tcl_Interp *interp, const Tensor *t, FileFormat format)
{
    const char *kind = ImageName(format);
    if (t->type != TENSOR_BYTE && t->type != TENSOR_SHORT) {
        return Fail(interp,
                    kType,
                    "cannot write a ",
                    FactsOf(t->type).name,
                    " tensor as a ",
                    kind,
                    " image: only byte and short tensors can be written as images");
    }
    if (!ImageShapeOk(t, format)) {
        return Fail(interp,
                    kShape,
                    "cannot write a tensor of shape ",
                    ShapeText(t),
                    " as a ",
                    kind,
                    " image: it must be ",
                    ImageShapes(format));
    }
    if (t->dims[0] == 0 || t->dims[1] == 0) {
        return Fail(interp,
                    kShape,
                    "cannot write a tensor of shape ",
                    ShapeText(t),
                    " as a ",
                    kind,
                    " image: an image needs at least one pixel");
    }
    return TCL_OK;
}

int
WritePmFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan, FileFormat format)
{
    if (CheckPmImage(interp, t, format) != TCL_OK) {
        return TCL_ERROR;
    }
    const char *kind = ImageName(format);
    // The maxval is the largest value of the type.
    int maxval = static_cast<int>(kTypeFacts[t->type].highest);
    int depth = t->order == 3 ? t->dims[2] : 1;
    FixedText<200> header;
    if (format == FileFormat::Pam) {
        header << "P7\nWIDTH ";
        header.Int(t->dims[1]);
        header << "\nHEIGHT ";
        header.Int(t->dims[0]);
        header << "\nDEPTH ";
        header.Int(depth);
        header << "\nMAXVAL ";
        header.Int(maxval);
        header << '\n';
        if (const char *tuple = TupleType(depth)) {
            header << "TUPLTYPE " << tuple << '\n';
        }
        header << "ENDHDR\n";
    } else {
        header << (format == FileFormat::Ppm ? "P6\n" : "P5\n");
        header.Int(t->dims[1]);
        header << ' ';
        header.Int(t->dims[0]);
        header << '\n';
        header.Int(maxval);
        header << '\n';
    }
    int n = static_cast<int>(header.Size());
    if (Tcl_Write(chan, header.CStr(), n) != n) {
        Fail(interp, kFile, "Error writing header of ", kind, " image");
        return ExplainWrite(interp, chan, 0);
    }
    int64_t sent = n;
    int64_t samples = Ostrel_NElements(t);
    bool written =
      t->type == TENSOR_SHORT
        ? WriteShortSamples(chan, static_cast<const uint16_t *>(t->data), samples, &sent)
        : Tcl_Write(chan, static_cast<const char *>(t->data), static_cast<int>(samples)) == samples;
    if (!written) {
        Fail(interp, kFile, "Error writing pixels of ", kind, " image");
        return ExplainWrite(interp, chan, sent);
    }
    return TCL_OK;
}

} // namespace ostrel
