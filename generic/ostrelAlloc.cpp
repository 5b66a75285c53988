// ostrelAlloc.cpp --
//
//	The test-only command of fault-injection builds, through which a driver arms the allocation
//	counter, reads what it counted and lists the allocation sites it reached. Other builds have
//	no such command.

#include "ostrelText.hpp"

#ifdef OSTREL_FAULT_INJECT

// LeakSanitizer's check on demand, present when the sanitizer runtime is loaded.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace ostrel {

namespace {

constexpr const char *kFaultUsage =
  "usage: ostrel::_faultinject arm n ?persistent? | disarm | sites | leaks";

// The file name without its folders.
const char *
BaseName(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

// ostrel::_faultinject arm n ?persistent?: counts from here on and fails attempt n (and every
// later one when persistent); 0 counts without failing.
// ostrel::_faultinject disarm: stops counting; the result is {attempts failed}.
// ostrel::_faultinject sites: the file:line of every allocation site reached while armed.
// ostrel::_faultinject leaks: 1 when LeakSanitizer finds unreachable blocks now (and reports
// them), 0 when it finds none, -1 without the sanitizer.
int
FaultInjectCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    FaultCounter &faults = Faults();
    if (objc >= 3 && objc <= 4 && WordIs(objv[1], "arm")) {
        Tcl_WideInt n;
        if (Tcl_GetWideIntFromObj(interp, objv[2], &n) != TCL_OK) {
            return TCL_ERROR;
        }
        if (n < 0 || (objc == 4 && !WordIs(objv[3], "persistent"))) {
            return Fail(interp, kArgs, kFaultUsage);
        }
        faults.Arm(n, objc == 4);
        return TCL_OK;
    }
    if (objc == 2 && WordIs(objv[1], "disarm")) {
        faults.Disarm();
        Tcl_Obj *counts[2] = { Tcl_NewWideIntObj(faults.attempts.load()),
                               Tcl_NewWideIntObj(faults.failed.load()) };
        Tcl_SetObjResult(interp, Tcl_NewListObj(2, counts));
        return TCL_OK;
    }
    if (objc == 2 && WordIs(objv[1], "sites")) {
        Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
        for (int i = 0; i < faults.siteCount; i++) {
            const FaultCounter::Site &site = faults.sites[i];
            Tcl_Obj *item = Tcl_NewStringObj(BaseName(site.file), -1);
            char buf[24] = ":";
            Tcl_AppendToObj(item, buf, static_cast<int>(FormatInt(buf + 1, site.line) - buf));
            Tcl_ListObjAppendElement(nullptr, list, item);
        }
        Tcl_SetObjResult(interp, list);
        return TCL_OK;
    }
    if (objc == 2 && WordIs(objv[1], "leaks")) {
        int leaked = __lsan_do_recoverable_leak_check ? __lsan_do_recoverable_leak_check() : -1;
        Tcl_SetObjResult(interp, Tcl_NewIntObj(leaked));
        return TCL_OK;
    }
    return Fail(interp, kArgs, kFaultUsage);
}

} // namespace ostrel

#endif
