// stubs.cpp --
//
//	The static library reaches Tcl through the stubs table, as the shared one does: before any
//	test runs, Ostrel_Init on an interpreter kept for the whole run binds it.

#include "ostrel.h"

#include <gtest/gtest.h>

namespace {

class StubsEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
        ASSERT_EQ(Ostrel_Init(interp_), TCL_OK) << Tcl_GetStringResult(interp_);
    }
    void TearDown() override { Tcl_DeleteInterp(interp_); }

  private:
    Tcl_Interp *interp_ = nullptr;
};

::testing::Environment *const kStubs = ::testing::AddGlobalTestEnvironment(new StubsEnvironment);

} // namespace
