// errorcode.cpp --
//
//	Error classes set where the message is made: Fail sets the message and -errorcode {OSTREL
//	class} together, over a code an earlier, recovered Tcl call left behind; the command
//	boundary keeps every code it finds, Tcl's own among them, and touches nothing on success.

#include "ostrelErrorCode.hpp"
#include "ostrelInt.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ostrel;

namespace {

// The -errorcode of the failure in progress, as a script would read it.
std::string
ErrorCodeNow(Tcl_Interp *interp)
{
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

class ErrorClasses : public ::testing::Test
{
  protected:
    void SetUp() override { interp = Tcl_CreateInterp(); }
    void TearDown() override { Tcl_DeleteInterp(interp); }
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

TEST_F(ErrorClasses, TheWordsOfAMessageDoNotChangeItsClass)
{
    // Texts that look like messages of other classes keep the class they were made with.
    Tcl_ResetResult(interp);
    Fail(interp, kName, "No such tensor \"Usage: out of memory\"");
    EXPECT_EQ(FinishCommand(interp, TCL_ERROR), TCL_ERROR);
    EXPECT_EQ(ErrorCodeNow(interp), "OSTREL NAME");
    Tcl_ResetResult(interp);
    Fail(interp, kArgs, "tensor is too large");
    EXPECT_EQ(FinishCommand(interp, TCL_ERROR), TCL_ERROR);
    EXPECT_EQ(ErrorCodeNow(interp), "OSTREL ARGS");
}

TEST_F(ErrorClasses, APackageMessageWinsOverACodeTclLeftBehind)
{
    Tcl_ResetResult(interp);
    int value;
    ObjRef word(Tcl_NewStringObj("abc", -1));
    EXPECT_EQ(Tcl_GetIntFromObj(interp, word.get(), &value), TCL_ERROR);
    EXPECT_EQ(ErrorCodeNow(interp), "TCL VALUE INTEGER");
    Fail(interp, kFile, "Channel \"c\" is not open");
    EXPECT_EQ(FinishCommand(interp, TCL_ERROR), TCL_ERROR);
    EXPECT_EQ(ErrorCodeNow(interp), "OSTREL FILE");
}

TEST_F(ErrorClasses, TclsOwnCodesPassThroughAndSuccessIsLeftAlone)
{
    Tcl_ResetResult(interp);
    int value;
    ObjRef word(Tcl_NewStringObj("a", -1));
    EXPECT_EQ(Tcl_GetIntFromObj(interp, word.get(), &value), TCL_ERROR);
    EXPECT_EQ(FinishCommand(interp, TCL_ERROR), TCL_ERROR);
    EXPECT_EQ(ErrorCodeNow(interp), "TCL VALUE INTEGER");
    EXPECT_EQ(std::string(Tcl_GetStringResult(interp)), "expected integer but got \"a\"");
    // The copy of the code is the code.
    Tcl_Obj *copy = ErrorCodeOf(interp);
    ASSERT_NE(copy, nullptr);
    ObjRef hold(copy);
    EXPECT_STREQ(Tcl_GetString(copy), "TCL VALUE INTEGER");
    // No code at all reads as none.
    Tcl_ResetResult(interp);
    EXPECT_EQ(ErrorCodeOf(interp), nullptr);
    // Success leaves the result and code alone.
    Tcl_SetObjResult(interp, Tcl_NewStringObj("out of memory", -1));
    EXPECT_EQ(FinishCommand(interp, TCL_OK), TCL_OK);
    EXPECT_STREQ(Tcl_GetStringResult(interp), "out of memory");
}

} // namespace
