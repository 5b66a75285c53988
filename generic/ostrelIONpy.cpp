// ostrelIONpy.cpp --
//
//	NumPy .npy array files (placeholder until the reader and writer land).

#include "ostrelIO.hpp"

namespace ostrel {

int
ReadNpyFile(Tcl_Interp *interp, Tensor *, Tcl_Channel)
{
    return Fail(interp, "Could not read magic number of tensor file");
}

int
WriteNpyFile(Tcl_Interp *interp, const Tensor *, Tcl_Channel)
{
    return Fail(interp, "writing .npy files is not available yet");
}

} // namespace ostrel
