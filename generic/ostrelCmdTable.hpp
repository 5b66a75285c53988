// ostrelCmdTable.hpp --
//
//	What the tensor command's subcommand table is made of, and its usage message. A subcommand
//	is one row of the table in ostrelCmdTable.cpp: its word, whether it may follow a section,
//	and its handler; every handler has the one signature below.

#ifndef OSTREL_CMD_TABLE_HPP
#define OSTREL_CMD_TABLE_HPP

#include "ostrel.h"

#include <string_view>

namespace ostrel {

// A subcommand's handler. t is the tensor and low ... high its section: the whole tensor unless
// "section" and a cross-section came first. objv[p] is the subcommand's word: p is 1, or 3 after
// a section (a subcommand that takes no section always stands at 1). A handler checks every word
// before the one call that acts, and leaves its message in the interpreter result on failure.
using SubcommandHandler =
  int(Tcl_Interp *interp, Tensor *t, int *low, int *high, int objc, Tcl_Obj *const objv[], int p);

// A row of the subcommand table.
struct Subcommand
{
    const char *word;
    bool takesSection; // may stand after "section" and a cross-section; otherwise only at w1
    SubcommandHandler *handler;
};

// The tensor command's usage message, word for word: the command's name stands at each
// kUsageName. It names only some of the forms; the tests read it from this constant.
inline constexpr std::string_view kUsageName = "%N";
inline constexpr char kInstanceUsage[] = "Usage:\n"
                                         "\t%N order\n"
                                         "\t%N type\n"
                                         "\t%N dimensions\n"
                                         "\t%N flipindices <index_list>\n"
                                         "\t%N permuteindices <index_list>\n"
                                         "\t%N <cross_section> write <file>\n"
                                         "\t%N <cross_section> op operand\n"
                                         "The cross-section is optional. Legal valuse for \"op\"\n"
                                         "are =, +=, -=, *=, /=, <, <=, >, >=, ==, and !=.\n"
                                         "Legal forms for the operand are\n"
                                         "\ttensor <tensor> cross_section\n"
                                         "\tarray <array>\n"
                                         "\tscalar <value>\n"
                                         "\tfile <file_name>\n"
                                         "\tcontraction <tensor> <index-pair>\n"
                                         "\tmultensor <tensor> <tensor> <index-pair>\n"
                                         "\touter <tensor> <tensor>\n";

} // namespace ostrel

#endif // OSTREL_CMD_TABLE_HPP
