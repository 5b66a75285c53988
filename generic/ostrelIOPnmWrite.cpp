// ostrelIOPnmWrite.cpp --
//
//	Raw PGM and PPM export of byte tensors (placeholder until the writer lands).

#include "ostrelIO.hpp"

namespace ostrel {

int
WritePmFile(Tcl_Interp *interp, const Tensor *, Tcl_Channel, bool)
{
    return Fail(interp, "writing Netpbm images is not available yet");
}

} // namespace ostrel
