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

} // namespace ostrel

#endif // OSTREL_IO_HPP
