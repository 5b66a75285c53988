// ostrelIOStub.cpp --
//
//	Placeholder section writer until the tensor file writers land: writes nothing.

#include "ostrelInt.hpp"

extern "C" int
OstrelWriteSection(Tcl_Interp *interp, Tensor *, int *, int *, Tcl_Channel, int)
{
    return ostrel::Fail(interp, "writing tensor files is not available yet");
}
