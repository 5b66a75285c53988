// ostrelIOPnm.cpp --
//
//	The Netpbm image reader (placeholder until the reader lands).

#include "ostrelIO.hpp"

namespace ostrel {

int
ReadPmFile(Tcl_Interp *interp, Tensor *, Tcl_Channel)
{
    return Fail(interp, "reading Netpbm images is not available yet");
}

} // namespace ostrel
