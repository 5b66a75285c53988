// bench_pnm.cpp --
//
//	The Netpbm reader from a file channel beside plain ways of moving the same bytes: raw
//	4000 x 4000 graymaps and pixmaps against a binary Tcl read of the file, plain 1000 x 1000
//	ones against a C strtol loop over the raster already in memory.

#include "bench.hpp"
#include "ostrelIO.hpp"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// A file of the given bytes that lives as long as the object.
class TempFile
{
  public:
    explicit TempFile(const std::string &bytes)
    {
        char name[] = "/tmp/ostrel-bench-pnm-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::perror("bench_pnm");
            std::exit(1);
        }
        close(fd);
        path_ = name;
    }
    ~TempFile() { unlink(path_.c_str()); }
    const std::string &Path() const { return path_; }

  private:
    std::string path_;
};

// Opens the file, reads the byte "P" as the channel reader does, then the image.
void
ReadImage(Tcl_Interp *interp, const std::string &path)
{
    Tcl_Channel chan = Tcl_OpenFileChannel(interp, path.c_str(), "r", 0);
    char p;
    Tensor t;
    std::memset(&t, 0, sizeof(t));
    if (!chan || Tcl_Read(chan, &p, 1) != 1 || ostrel::ReadPmFile(interp, &t, chan) != TCL_OK) {
        std::fprintf(stderr, "bench_pnm: %s\n", Tcl_GetStringResult(interp));
        std::exit(1);
    }
    Ostrel_FreeData(&t);
    Tcl_Close(interp, chan);
}

std::string
Header(int kind, int width, int height)
{
    return "P" + std::to_string(kind) + "\n" + std::to_string(width) + " " +
           std::to_string(height) + "\n255\n";
}

void
Raw(Tcl_Interp *interp, int kind, int samples, const char *what)
{
    const int w = 4000, h = 4000;
    std::mt19937 rng(1);
    std::string bytes = Header(kind, w, h);
    for (long i = 0; i < static_cast<long>(w) * h * samples; i++) {
        bytes += static_cast<char>(rng());
    }
    TempFile file(bytes);
    double os = bench::Best([&] { ReadImage(interp, file.Path()); });
    std::string script = "set ch [open " + file.Path() +
                         " r]; fconfigure $ch -translation binary; set d [read $ch]; close $ch; "
                         "unset d";
    double base = bench::Best([&] { bench::Eval(interp, script.c_str()); });
    bench::Report(what, os, "Tcl binary read", base, 1.5);
}

void
Plain(Tcl_Interp *interp, int kind, int samples, const char *what)
{
    const int w = 1000, h = 1000;
    std::mt19937 rng(2);
    std::string header = Header(kind, w, h);
    std::string bytes = header;
    for (int r = 0; r < h; r++) {
        for (int i = 0; i < w * samples; i++) {
            bytes += std::to_string(rng() % 256);
            bytes += i + 1 < w * samples ? ' ' : '\n';
        }
    }
    TempFile file(bytes);
    double os = bench::Best([&] { ReadImage(interp, file.Path()); });
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * samples);
    double base = bench::Best([&] {
        const char *s = bytes.c_str() + header.size();
        char *end;
        for (size_t i = 0; i < out.size(); i++) {
            out[i] = static_cast<uint8_t>(std::strtol(s, &end, 10));
            s = end;
        }
        asm volatile("" : : "r"(out.data()) : "memory");
    });
    bench::Report(what, os, "C strtol loop", base, 2.0);
}

} // namespace

int
main()
{
    Tcl_Interp *interp = bench::NewInterp();
    Raw(interp, 5, 1, "raw P5 4000 x 4000 from a file channel");
    Raw(interp, 6, 3, "raw P6 4000 x 4000 from a file channel");
    Plain(interp, 2, 1, "plain P2 1000 x 1000 from a file channel");
    Plain(interp, 3, 3, "plain P3 1000 x 1000 from a file channel");
    Tcl_DeleteInterp(interp);
    return 0;
}
