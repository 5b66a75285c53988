// bench_io.cpp --
//
//	Tensor files through file channels beside the fastest plain ways to move the same bytes:
//	binary write and read of 10^7 doubles against Tcl's own binary channel I/O with 1 MiB
//	buffers (with the peak memory of a read), ASCII write of 10^6 doubles against one snprintf
//	loop into one buffer written once, and ASCII read against a strtod loop over the file's
//	bytes.

#include "bench.hpp"
#include "ostrel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An unset and an empty TMPDIR are treated alike: both fall back to /tmp.
std::string
TempPath(const char *name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name;
}

// Exits the program when the open fails, so callers use the channel without a null test. 0644
// matters only when the open creates the file.
Tcl_Channel
OpenFile(Tcl_Interp *interp, const std::string &path, const char *mode)
{
    Tcl_Channel chan = Tcl_OpenFileChannel(interp, path.c_str(), mode, 0644);
    if (!chan) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), Tcl_GetStringResult(interp));
        std::exit(1);
    }
    return chan;
}

// The close belongs to the timed work: Tcl buffers channel output, and closing flushes what is
// still held, so a late write error surfaces there and goes through bench::Check too.
void
WriteTensorFile(Tcl_Interp *interp, Tensor *t, const std::string &path, int binary)
{
    Tcl_Channel chan = OpenFile(interp, path, "w");
    bench::Check(interp, OstrelWrite(interp, t, chan, binary));
    bench::Check(interp, Tcl_Close(interp, chan));
}

// Reads into a local record that starts zeroed and is freed before returning, so each timed run
// pays for its own storage and repeated runs do not pile up tensors.
void
ReadTensorFile(Tcl_Interp *interp, const std::string &path)
{
    Tcl_Channel chan = OpenFile(interp, path, "r");
    Tensor back;
    std::memset(&back, 0, sizeof(back));
    bench::Check(interp, OstrelRead(interp, &back, chan));
    bench::Check(interp, Tcl_Close(interp, chan));
    Ostrel_FreeData(&back);
}

// Resident set size and its peak, in kB; the peak can be reset.
long
StatusKb(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    // Stays -1 when the status file cannot be opened or no line starts with the field.
    long kb = -1;
    size_t n = std::strlen(field);
    while (f && std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, field, n) == 0) {
            // The field is passed with its colon, so n + 1 also steps over the tab behind it: for
            // "VmRSS:" n is 6 and parsing starts at offset 7. atol skips the padding blanks and
            // stops at " kB".
            kb = std::atol(line + n + 1);
        }
    }
    if (f) {
        std::fclose(f);
    }
    return kb;
}

// Writing "5" to clear_refs makes Linux lower VmHWM to the current resident size. False means the
// file could not be opened or written, and the caller then leaves out the memory figure.
bool
ResetPeak()
{
    int fd = open("/proc/self/clear_refs", O_WRONLY);
    bool ok = fd >= 0 && write(fd, "5", 1) == 1;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// A xorshift generator with a fixed seed, so every call yields the same sequence. x >> 11 keeps 53
// bits, which a double holds exactly; dividing by 2^53 gives [0, 1), scaled to [-1000, 1000). A
// quotient of 0.25 becomes -500. The caller frees the data.
Tensor
Doubles(Tcl_Interp *interp, int n)
{
    Tensor t = bench::NewRecord(interp, TENSOR_DOUBLE, { n });
    double *p = static_cast<double *>(t.data);
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < n; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        p[i] = static_cast<double>(x >> 11) / 9007199254740992.0 * 2000.0 - 1000.0;
    }
    return t;
}

} // namespace

// Within each block the writes must come first, since the timed reads use the files they leave
// behind; both files are removed at the end of the block.
int
main()
{
    Tcl_Interp *interp = bench::NewInterp();

    // Binary, 10^7 doubles.
    {
        const int n = 10000000;
        Tensor t = Doubles(interp, n);
        std::string ours = TempPath("ostrel_bench_ours.t"), plain = TempPath("ostrel_bench_plain");
        double writeSec = bench::Best([&] { WriteTensorFile(interp, &t, ours, 1); }, 3);
        // The byte array takes its own copy of the 80,000,000 bytes here, outside the timing, so
        // the script measures only the channel work.
        Tcl_SetVar2Ex(interp,
                      "data",
                      nullptr,
                      Tcl_NewByteArrayObj(static_cast<unsigned char *>(t.data), n * 8),
                      0);
        Tcl_SetVar(interp, "path", plain.c_str(), 0);
        double writeBase = bench::Best(
          [&] {
              bench::Eval(interp,
                          "set f [open $path w]\n"
                          "fconfigure $f -translation binary -buffersize 1048576\n"
                          "puts -nonewline $f $data\n"
                          "close $f");
          },
          3);
        bench::Report(
          "OstrelWrite binary, 10^7 doubles", writeSec, "Tcl puts -nonewline", writeBase, 1.2);
        bench::Eval(interp, "unset data");

        double readSec = bench::Best([&] { ReadTensorFile(interp, ours); }, 3);
        // "unset d" inside the script drops the data in every run, matching the free in
        // ReadTensorFile.
        double readBase = bench::Best(
          [&] {
              bench::Eval(interp,
                          "set f [open $path r]\n"
                          "fconfigure $f -translation binary -buffersize 1048576\n"
                          "set d [read $f]\n"
                          "close $f\n"
                          "unset d");
          },
          3);
        bench::Report("OstrelRead binary, 10^7 doubles", readSec, "Tcl read", readBase, 1.2);

        // Peak memory of one read beyond what was resident before it.
        if (ResetPeak()) {
            // Taken after the reset and before the read, so the later VmHWM reflects this read and
            // not the higher peaks of earlier steps.
            long before = StatusKb("VmRSS:");
            Tcl_Channel chan = OpenFile(interp, ours, "r");
            Tensor back;
            std::memset(&back, 0, sizeof(back));
            bench::Check(interp, OstrelRead(interp, &back, chan));
            bench::Check(interp, Tcl_Close(interp, chan));
            long peak = StatusKb("VmHWM:");
            Ostrel_FreeData(&back);
            std::printf("OstrelRead binary, 10^7 doubles: peak resident memory %.1f MiB above the "
                        "%.1f MiB before it; the tensor is %.1f MiB\n",
                        (peak - before) / 1024.0,
                        before / 1024.0,
                        n * 8.0 / 1048576.0);
        }
        Ostrel_FreeData(&t);
        std::remove(ours.c_str());
        std::remove(plain.c_str());
    }

    // ASCII, 10^6 doubles.
    {
        const int n = 1000000;
        Tensor t = Doubles(interp, n);
        std::string ours = TempPath("ostrel_bench_ours.txt"),
                    plain = TempPath("ostrel_bench_plain");
        double writeSec = bench::Best([&] { WriteTensorFile(interp, &t, ours, 0); });
        const double *p = static_cast<const double *>(t.data);
        // Each line takes 26 bytes, 25 for the padded number and one for the newline, so 32 per
        // value leaves slack. The read baseline below reuses the buffer.
        std::vector<char> buf(static_cast<size_t>(n) * 32);
        double writeBase = bench::Best([&] {
            size_t used = 0;
            for (int i = 0; i < n; i++) {
                // snprintf's count leaves out the terminating NUL, so the next number overwrites
                // it.
                used +=
                  static_cast<size_t>(std::snprintf(buf.data() + used, 32, "%25.17g\n", p[i]));
            }
            int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // A short write counts as failure as well, since the baseline must move all the bytes.
            if (fd < 0 || write(fd, buf.data(), used) != static_cast<ssize_t>(used)) {
                std::exit(1);
            }
            close(fd);
        });
        bench::Report("OstrelWrite ASCII, 10^6 doubles", writeSec, "snprintf loop", writeBase, 1.5);

        double readSec = bench::Best([&] { ReadTensorFile(interp, ours); });
        std::vector<double> values(n);
        double readBase = bench::Best([&] {
            int fd = open(ours.c_str(), O_RDONLY);
            // One byte is held back for the NUL that ends the text for strchr and strtod.
            ssize_t len = fd < 0 ? -1 : read(fd, buf.data(), buf.size() - 1);
            close(fd);
            if (len < 0) {
                std::exit(1);
            }
            buf[static_cast<size_t>(len)] = '\0';
            char *s = buf.data();
            // The header's lines, then one number per line.
            for (int skip = 0; skip < 2; skip++) {
                s = std::strchr(s, '\n') + 1;
            }
            for (int i = 0; i < n; i++) {
                // strtod skips the newline and padding before a number and moves s past its last
                // digit, so the loop needs no line splitting.
                values[i] = std::strtod(s, &s);
            }
        });
        bench::Report("OstrelRead ASCII, 10^6 doubles", readSec, "strtod loop", readBase, 2.0);
        Ostrel_FreeData(&t);
        std::remove(ours.c_str());
        std::remove(plain.c_str());
    }
    Tcl_DeleteInterp(interp);
    return 0;
}
