// bench_npy.cpp --
//
//	Writing and reading a .npy file of 10^7 doubles beside plain Tcl moving the same bytes
//	through a binary channel with puts and read.

#include "bench.hpp"
#include "ostrelIO.hpp"

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// A channel on a file, binary for its lifetime.
int
WithChannel(Tcl_Interp *interp,
            const std::string &path,
            const char *mode,
            const std::function<int(Tcl_Channel)> &f)
{
    // Both failure paths print the interpreter's result and end the program, so a caller sees only
    // TCL_OK. The mode 0644 matters only when the open creates the file.
    Tcl_Channel chan = Tcl_OpenFileChannel(interp, path.c_str(), mode, 0644);
    if (!chan) {
        std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
        std::exit(1);
    }
    int code;
    {
        // The inner block ends the bracket's life before Tcl_Close, so its destructor still has an
        // open channel to work on.
        ostrel::TranslationBracket bracket(chan);
        code = bracket.Open(interp);
        if (code == TCL_OK) {
            code = f(chan);
        }
    }
    // Closing flushes what Tcl still buffers, so a timed write includes handing over the last
    // bytes.
    Tcl_Close(interp, chan);
    if (code != TCL_OK) {
        std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
        std::exit(1);
    }
    return code;
}

} // namespace

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    const int n = 10000000;
    // The memory-backed folder is preferred so that disk speed does not hide the cost of moving
    // the bytes.
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string path = dir + "/ostrel-bench-" + std::to_string(getpid()) + ".npy";

    Tensor t;
    std::memset(&t, 0, sizeof(t));
    t.type = TENSOR_DOUBLE;
    t.order = 1;
    t.dims[0] = n;
    if (Ostrel_AllocData(interp, &t) != TCL_OK) {
        std::fprintf(stderr, "%s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    double *p = static_cast<double *>(t.data);
    for (int i = 0; i < n; i++) {
        p[i] = i * 0.5 - 3.25;
    }

    double write = bench::Best([&] {
        WithChannel(
          interp, path, "w", [&](Tcl_Channel c) { return ostrel::WriteNpyFile(interp, &t, c); });
    });
    // The same bytes as one byte array, written and read by plain Tcl.
    Tcl_SetVar2(interp, "path", nullptr, path.c_str(), 0);
    // The file left by the last timed write is read whole, header included, so both sides move the
    // same number of bytes.
    bench::Eval(interp,
                "set f [open $path r]; fconfigure $f -translation binary;"
                "set bytes [read $f]; close $f; set size [string length $bytes]");
    bench::Eval(interp,
                "proc putsAll {path bytes} {"
                "  set f [open $path w]; fconfigure $f -translation binary;"
                "  puts -nonewline $f $bytes; close $f }");
    bench::Eval(interp,
                "proc readAll {path size} {"
                "  set f [open $path r]; fconfigure $f -translation binary;"
                "  set d [read $f $size]; close $f; string length $d }");
    // Each run puts back identical content, so the file is still a valid .npy file for the reads
    // below.
    double putsAll = bench::Best([&] { bench::Eval(interp, "putsAll $path $bytes"); });
    bench::Report(".npy write, 10^7 doubles", write, "Tcl puts of the bytes", putsAll, 1.2);

    double read = bench::Best([&] {
        WithChannel(interp, path, "r", [&](Tcl_Channel c) {
            char first;
            Tensor back;
            std::memset(&back, 0, sizeof(back));
            // One byte is taken from the channel before ReadNpyFile gets it; an empty file fails
            // here. The tensor starts zeroed and is freed within the run, so every run pays for
            // its own storage.
            int code =
              Tcl_Read(c, &first, 1) == 1 ? ostrel::ReadNpyFile(interp, &back, c) : TCL_ERROR;
            Ostrel_FreeData(&back);
            return code;
        });
    });
    double readAll = bench::Best([&] { bench::Eval(interp, "readAll $path $size"); });
    bench::Report(".npy read, 10^7 doubles", read, "Tcl read of the bytes", readAll, 1.2);

    Ostrel_FreeData(&t);
    unlink(path.c_str());
    Tcl_DeleteInterp(interp);
    return 0;
}
