// fuzz_chan.hpp --
//
//	What the file fuzzers share: an interpreter with the package loaded, a read-only Tcl channel
//	over a fuzzer input's bytes, and a check that a channel's options are as they were.

#ifndef OSTREL_FUZZ_CHAN_HPP
#define OSTREL_FUZZ_CHAN_HPP

#include "ostrelIO.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

// Backs a read-only Tcl channel with a caller's byte buffer. BytesChannel allocates one Bytes per
// channel and hands it to Tcl as instance data; Tcl passes it back to the driver procedures in
// kBytesType, where BytesInput advances pos and BytesClose deletes it. The data is borrowed, so
// the buffer must outlive the channel.
struct Bytes
{
    const uint8_t *data;
    size_t size;
    size_t pos;
};

inline int
BytesClose(ClientData cd, Tcl_Interp *)
{
    delete static_cast<Bytes *>(cd);
    return 0;
}

// Copies the smaller of toRead and what is left, keeping pos at or below size. With size 10, pos 8
// and toRead 4096 it returns 2, then 0, which Tcl takes as end of file.
inline int
BytesInput(ClientData cd, char *buf, int toRead, int *)
{
    Bytes *b = static_cast<Bytes *>(cd);
    size_t n = b->size - b->pos < static_cast<size_t>(toRead) ? b->size - b->pos
                                                              : static_cast<size_t>(toRead);
    std::memcpy(buf, b->data + b->pos, n);
    b->pos += n;
    return static_cast<int>(n);
}

inline int
BytesOutput(ClientData, const char *, int, int *errorCode)
{
    *errorCode = EINVAL;
    return -1;
}

inline void
BytesWatch(ClientData, int)
{
}

inline int
BytesHandle(ClientData, int, ClientData *)
{
    return TCL_ERROR;
}

inline Tcl_ChannelType kBytesType = {
    "fuzzbytes", TCL_CHANNEL_VERSION_5,
    BytesClose,  BytesInput,
    BytesOutput, nullptr,
    nullptr,     nullptr,
    BytesWatch,  BytesHandle,
    nullptr,     nullptr,
    nullptr,     nullptr,
    nullptr,     nullptr,
    nullptr,
};

// A readable channel over the bytes, configured by the translation and encoding given.
inline Tcl_Channel
BytesChannel(const uint8_t *data,
             size_t size,
             const char *translation,
             const char *encoding,
             int bufferSize)
{
    // Numbers the channels so that no two share a name within a run.
    static int serial = 0;
    char name[32];
    std::snprintf(name, sizeof(name), "fuzzbytes%d", serial++);
    Tcl_Channel chan =
      Tcl_CreateChannel(&kBytesType, name, new Bytes{ data, size, 0 }, TCL_READABLE);
    // Option results are ignored, and the null interpreter means a refused value leaves no
    // message.
    Tcl_SetChannelOption(nullptr, chan, "-translation", translation);
    Tcl_SetChannelOption(nullptr, chan, "-encoding", encoding);
    if (bufferSize > 0) {
        char size[16];
        std::snprintf(size, sizeof(size), "%d", bufferSize);
        Tcl_SetChannelOption(nullptr, chan, "-buffersize", size);
    }
    return chan;
}

// Every option of the channel, as one string.
inline std::string
Options(Tcl_Channel chan)
{
    Tcl_DString ds;
    Tcl_DStringInit(&ds);
    Tcl_GetChannelOption(nullptr, chan, nullptr, &ds);
    std::string s = Tcl_DStringValue(&ds);
    Tcl_DStringFree(&ds);
    return s;
}

// Aborting, rather than returning, makes libFuzzer stop and save the input that failed.
inline void
Require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline Tcl_Interp *
Interp()
{
    static Tcl_Interp *interp = [] {
        Tcl_Interp *i = Tcl_CreateInterp();
        Require(Ostrel_Init(i) == TCL_OK, "Ostrel_Init");
        return i;
    }();
    return interp;
}

// Repeats weight a uniform pick: auto has 3 chances in 8, lf 2, and the others 1 each.
inline const char *const kTranslations[] = { "auto",   "lf",   "crlf", "cr",
                                             "binary", "auto", "auto", "lf" };

} // namespace fuzz

#endif // OSTREL_FUZZ_CHAN_HPP
