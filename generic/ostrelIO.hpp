// ostrelIO.hpp --
//
//	Internal interfaces of the tensor file and image readers: the binary-translation bracket
//	that raw channel I/O runs inside, and the Netpbm reader that OstrelRead hands over to when a
//	file begins with "P". Nothing here is exported.

#ifndef OSTREL_IO_HPP
#define OSTREL_IO_HPP

#include "ostrelInt.hpp"

namespace ostrel {

// Makes a channel's -translation binary for the bracket's lifetime and puts the saved value back
// on every path. Open() fails with Tcl's message when the option cannot be read or set; nothing
// has been read or written then.
class TranslationBracket
{
  public:
    explicit TranslationBracket(Tcl_Channel chan)
      : chan_(chan)
    {
        Tcl_DStringInit(&saved_);
    }
    TranslationBracket(const TranslationBracket &) = delete;
    TranslationBracket &operator=(const TranslationBracket &) = delete;
    ~TranslationBracket()
    {
        if (open_) {
            Tcl_SetChannelOption(nullptr, chan_, "-translation", Tcl_DStringValue(&saved_));
        }
        Tcl_DStringFree(&saved_);
    }
    int Open(Tcl_Interp *interp)
    {
        if (Tcl_GetChannelOption(interp, chan_, "-translation", &saved_) != TCL_OK) {
            return TCL_ERROR;
        }
        if (Tcl_SetChannelOption(interp, chan_, "-translation", "binary") != TCL_OK) {
            return TCL_ERROR;
        }
        open_ = true;
        return TCL_OK;
    }

  private:
    Tcl_Channel chan_;
    Tcl_DString saved_;
    bool open_ = false;
};

// Reads a Netpbm image (P1 to P6) into a fresh byte tensor; entered just after the byte "P".
// On failure the record owns no block.
int ReadPmFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan);

// The representations a tensor can be written in: the tensor file's own two, a NumPy array file,
// and raw Netpbm gray and color images.
enum class FileFormat
{
    Binary,
    Ascii,
    Npy,
    Pgm,
    Ppm
};

// Writes the section low ... high of t on chan in the given representation; the binary and ASCII
// tensor files are exactly what OstrelWriteSection writes.
int WriteSectionAs(Tcl_Interp *interp,
                   Tensor *t,
                   const int low[],
                   const int high[],
                   Tcl_Channel chan,
                   FileFormat format);

// Reads a NumPy .npy array into a fresh tensor; entered just after the byte 0x93. Bytes that do
// not continue a .npy magic string fail as an unknown tensor file would. On failure the record
// owns no block.
int ReadNpyFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan);

// Write a whole tensor as a .npy file (format 1.0), or as a raw PGM (order 2) or PPM (order 3,
// last extent 3) byte image. Each refuses a type or shape it cannot hold before writing a byte.
// They run inside the caller's translation bracket.
int WriteNpyFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan);
int WritePmFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan, bool color);

} // namespace ostrel

#endif // OSTREL_IO_HPP
