// errorcode.cpp --
//
//	Error classes set where the message is made: Fail sets the message and -errorcode {OSTREL
//	class} together, over a code an earlier, recovered Tcl call left behind, whatever words the
//	message holds; the command boundary keeps every code it finds, Tcl's own among them, and
//	touches nothing on success.

#include "ostrelErrorCode.hpp"
#include "ostrelOwn.hpp"
#include "ostrelText.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ostrel;

namespace {

// The -errorcode of the failure in progress, or "" for none.
std::string
ErrorCodeNow(Tcl_Interp *interp)
{
    ObjRef code(ErrorCodeOf(interp));
    return code.get() ? Tcl_GetString(code.get()) : "";
}

class ErrorClasses : public ::testing::Test
{
  protected:
    void SetUp() override { interp = Tcl_CreateInterp(); }
    void TearDown() override { Tcl_DeleteInterp(interp); }
    // Leaves Tcl's own failure to read "abc" as an integer, code and all.
    void TclFailure()
    {
        Tcl_ResetResult(interp);
        int value;
        ObjRef word(Tcl_NewStringObj("abc", -1));
        EXPECT_EQ(Tcl_GetIntFromObj(interp, word.get(), &value), TCL_ERROR);
    }
    Tcl_Interp *interp = nullptr;
};

TEST_F(ErrorClasses, FailSetsTheMessageAndItsClassTogether)
{
    struct Case
    {
        ErrorClass cls;
        const char *word;
    };
    const Case cases[] = { { kArgs, "ARGS" },   { kSyntax, "SYNTAX" }, { kIndex, "INDEX" },
                           { kShape, "SHAPE" }, { kType, "TYPE" },     { kValue, "VALUE" },
                           { kName, "NAME" },   { kFile, "FILE" },     { kNoMem, "NOMEM" } };
    for (const Case &c : cases) {
        Tcl_ResetResult(interp);
        EXPECT_EQ(Fail(interp, c.cls, "tensor ", 3, " of ", c.word), TCL_ERROR);
        EXPECT_EQ(std::string(Tcl_GetStringResult(interp)), std::string("tensor 3 of ") + c.word);
        EXPECT_EQ(ErrorCodeNow(interp), std::string("OSTREL ") + c.word);
        EXPECT_EQ(FinishCommand(interp, TCL_ERROR), TCL_ERROR);
        EXPECT_EQ(ErrorCodeNow(interp), std::string("OSTREL ") + c.word);
    }
}

TEST_F(ErrorClasses, TheClassMadeWithTheMessageStands)
{
    // Over a code Tcl left behind, and whatever other messages the words look like.
    struct Case
    {
        bool afterTcl;
        ErrorClass cls;
        const char *message;
        const char *code;
    } cases[] = {
        { true, kFile, "Channel \"c\" is not open", "OSTREL FILE" },
        { false, kName, "No such tensor \"Usage: out of memory\"", "OSTREL NAME" },
        { true, kArgs, "tensor is too large", "OSTREL ARGS" },
    };
    for (const Case &c : cases) {
        if (c.afterTcl) {
            TclFailure();
            EXPECT_EQ(ErrorCodeNow(interp), "TCL VALUE INTEGER");
        } else {
            Tcl_ResetResult(interp);
        }
        Fail(interp, c.cls, c.message);
        EXPECT_EQ(FinishCommand(interp, TCL_ERROR), TCL_ERROR);
        EXPECT_EQ(ErrorCodeNow(interp), c.code) << c.message;
    }
}

TEST_F(ErrorClasses, TclsOwnCodesPassThroughAndSuccessIsLeftAlone)
{
    TclFailure();
    EXPECT_EQ(FinishCommand(interp, TCL_ERROR), TCL_ERROR);
    EXPECT_EQ(ErrorCodeNow(interp), "TCL VALUE INTEGER");
    EXPECT_EQ(std::string(Tcl_GetStringResult(interp)), "expected integer but got \"abc\"");
    // No code at all reads as none.
    Tcl_ResetResult(interp);
    EXPECT_EQ(ErrorCodeOf(interp), nullptr);
    // Success leaves the result and code alone.
    Tcl_SetObjResult(interp, Tcl_NewStringObj("out of memory", -1));
    EXPECT_EQ(FinishCommand(interp, TCL_OK), TCL_OK);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "out of memory");
}

} // namespace
