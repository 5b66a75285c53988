# numpy_peer.py --
#
#	The NumPy side of bench_numpy: a peer process that the benchmark drives line by line
#	through its standard input and output, so that each round of a row times the package and
#	NumPy one after the other in the same run. Each row sends the Python code that makes its data
#	(run once) and the statement it times; a run of that statement is timed repeatedly and the
#	best time goes back. Lines:
#
#	    info                  the BLAS library numpy runs, its kernel and thread count
#	    setup CODE            runs CODE once (statements joined by \x01 in place of newlines)
#	    body CODE             makes CODE the statement to time, and PRE its untimed preparation
#	    pre CODE              (empty when none)
#	    run REPS              runs PRE then times CODE REPS times; answers the best, in seconds
#	    clear                 drops every name that the rows made
#	    quit
#
#	Every answer is one line: "ok ...", or "error MESSAGE".

import ctypes
import gc
import os
import sys
import time

try:
    import numpy as np
except ImportError:
    print("error numpy is not installed", flush=True)
    sys.exit(0)

ns = {"np": np, "os": os}


def blas_info():
    try:
        from threadpoolctl import threadpool_info

        for lib in threadpool_info():
            if lib.get("user_api") == "blas":
                return "%s %s kernel %s threads %s (threadpoolctl)" % (
                    lib.get("internal_api"),
                    lib.get("version"),
                    lib.get("architecture"),
                    lib.get("num_threads"),
                )
    except ImportError:
        pass
    # Without threadpoolctl: ask the OpenBLAS that the process has mapped.
    with open("/proc/self/maps") as maps:
        paths = sorted({l.split()[-1] for l in maps if "openblas" in l and "/" in l})
    for path in paths:
        try:
            lib = ctypes.CDLL(path)
            lib.openblas_get_corename.restype = ctypes.c_char_p
            return "openblas kernel %s threads %d (%s)" % (
                lib.openblas_get_corename().decode(),
                lib.openblas_get_num_threads(),
                os.path.basename(path),
            )
        except (OSError, AttributeError):
            continue
    return "unknown BLAS"


def compile_function(code):
    src = "def _timed():\n" + "".join("    " + l + "\n" for l in code.split("\x01"))
    exec(src, ns)
    return ns["_timed"]


def main():
    body = pre = None
    # A fresh NumPy array is the first use of new memory, as the package's is: the collector
    # must not run inside a timing.
    gc.disable()
    for line in sys.stdin:
        word, _, rest = line.rstrip("\n").partition(" ")
        try:
            if word == "info":
                answer = blas_info()
            elif word == "setup":
                exec(rest.replace("\x01", "\n"), ns)
                answer = ""
            elif word == "body":
                body = compile_function(rest)
                answer = ""
            elif word == "pre":
                pre = compile_function(rest) if rest else None
                answer = ""
            elif word == "run":
                best = float("inf")
                for _ in range(int(rest)):
                    if pre:
                        pre()
                    t0 = time.perf_counter()
                    body()
                    best = min(best, time.perf_counter() - t0)
                answer = repr(best)
            elif word == "clear":
                for name in [k for k in ns if k not in ("np", "os", "__builtins__")]:
                    del ns[name]
                body = pre = None
                gc.collect()
                answer = ""
            elif word == "quit":
                return
            else:
                raise ValueError("unknown line " + word)
            print("ok " + answer, flush=True)
        except Exception as e:  # the benchmark prints it and goes on with the next row
            print("error %s: %s" % (type(e).__name__, str(e).replace("\n", " ")), flush=True)


main()
