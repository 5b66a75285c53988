// errorcode.cpp --
//
//	The error classifier's table: every row is reached by a message of its own (no earlier row
//	hides it), each class word is one of the documented ones, and the code is set only where
//	Tcl left none.

#include "ostrelErrorCode.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace ostrel;

namespace {

// A message the pattern matches: every wildcard filled with one letter, escapes resolved.
std::string
SampleOf(const char *pattern)
{
    std::string s;
    for (const char *p = pattern; *p; p++) {
        if (*p == '*') {
            s += 'x';
        } else if (*p == '\\' && p[1]) {
            s += *++p;
        } else {
            s += *p;
        }
    }
    return s;
}

TEST(ErrorClassTable, EveryRowIsReachedByAMessageOfItsOwn)
{
    const std::set<std::string> classes = { "ARGS",  "SYNTAX", "INDEX", "SHAPE", "TYPE",
                                            "VALUE", "NAME",   "FILE",  "NOMEM" };
    int count;
    const ErrorClassRow *rows = ErrorClassRows(&count);
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(ClassifyMessage(SampleOf(rows[i].pattern).c_str()), i) << rows[i].pattern;
        EXPECT_TRUE(classes.count(rows[i].cls)) << rows[i].pattern << ": " << rows[i].cls;
    }
}

std::string
ErrorCodeAfter(Tcl_Interp *interp, const char *message, const char *tclCode)
{
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    if (tclCode) {
        Tcl_SetObjErrorCode(interp, Tcl_NewStringObj(tclCode, -1));
    }
    EXPECT_EQ(FinishCommand(interp, TCL_ERROR), TCL_ERROR);
    Tcl_Obj *options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_Obj *key = Tcl_NewStringObj("-errorcode", -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj *code = nullptr;
    Tcl_DictObjGet(nullptr, options, key, &code);
    std::string s = code ? Tcl_GetString(code) : "";
    Tcl_DecrRefCount(key);
    Tcl_DecrRefCount(options);
    return s;
}

TEST(FinishCommand, ClassifiesThePackagesMessagesAndKeepsTclsCodes)
{
    Tcl_Interp *interp = Tcl_CreateInterp();
    // A message of the package wins over a code a recovered Tcl call left behind.
    EXPECT_EQ(ErrorCodeAfter(interp, "Channel \"c\" is not open", "TCL LOOKUP CHANNEL c"),
              "OSTREL FILE");
    EXPECT_EQ(ErrorCodeAfter(interp, "expected integer but got \"a\"", "TCL VALUE NUMBER"),
              "TCL VALUE NUMBER");
    EXPECT_EQ(ErrorCodeAfter(interp, "tensor is too large", nullptr), "OSTREL SHAPE");
    // Success leaves the result and code alone.
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, Tcl_NewStringObj("Out of storage", -1));
    EXPECT_EQ(FinishCommand(interp, TCL_OK), TCL_OK);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "Out of storage");
    Tcl_DeleteInterp(interp);
}

} // namespace
