// ostrelAlloc.hpp --
//
//	The allocator switch of sanitizer builds: element blocks and temporaries come from the
//	system allocator, whose every block the sanitizers watch; Tcl's own allocator pools blocks
//	out of their sight. Included by ostrelInt.hpp and by the tests, which allocate records the
//	library frees and free blocks it allocated.

#ifndef OSTREL_ALLOC_HPP
#define OSTREL_ALLOC_HPP

#include <tcl.h>

#ifdef OSTREL_SYSTEM_ALLOC
#include <cstdlib>
#undef Tcl_Alloc
#undef Tcl_AttemptAlloc
#undef Tcl_Free
#undef Tcl_Realloc
#undef Tcl_AttemptRealloc
#define Tcl_Alloc(n) (static_cast<char *>(std::malloc(n)))
#define Tcl_Realloc(p, n) (static_cast<char *>(std::realloc((p), (n))))
#define Tcl_AttemptRealloc(p, n) (static_cast<char *>(std::realloc((p), (n))))
#define Tcl_AttemptAlloc(n) (static_cast<char *>(std::malloc(n)))
#define Tcl_Free(p) (std::free(p))
#endif

#endif // OSTREL_ALLOC_HPP
