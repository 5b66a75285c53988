// fuzz_npy.cpp --
//
//	libFuzzer target for the .npy reader: the input is a whole file, read from an in-memory
//	channel as a tensor reader does (the first byte, then the .npy reader when it is 0x93).
//	Bad input must end in a message with no block left; an array read is written back and must
//	read again to the same tensor, with the channel standing just after the array each time.

#include "ostrelIO.hpp"
#include "ostrelTraits.hpp"

#include "fuzz.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace ostrel;

namespace {

// A channel over a byte string: reads consume it, writes append to it.
struct Memory
{
    std::string bytes;
    size_t pos = 0;
};

int
MemClose(ClientData cd, Tcl_Interp *)
{
    delete static_cast<Memory *>(cd);
    return 0;
}

int
MemInput(ClientData cd, char *buf, int toRead, int *)
{
    Memory *m = static_cast<Memory *>(cd);
    size_t n = m->bytes.size() - m->pos;
    if (n > static_cast<size_t>(toRead)) {
        n = static_cast<size_t>(toRead);
    }
    std::memcpy(buf, m->bytes.data() + m->pos, n);
    m->pos += n;
    return static_cast<int>(n);
}

int
MemOutput(ClientData cd, const char *buf, int toWrite, int *)
{
    static_cast<Memory *>(cd)->bytes.append(buf, static_cast<size_t>(toWrite));
    return toWrite;
}

void
MemWatch(ClientData, int)
{
}

int
MemHandle(ClientData, int, ClientData *)
{
    return TCL_ERROR;
}

Tcl_ChannelType kMemoryType = {
    "memory",  TCL_CHANNEL_VERSION_5,
    MemClose,  MemInput,
    MemOutput, nullptr,
    nullptr,   nullptr,
    MemWatch,  MemHandle,
    nullptr,   nullptr,
    nullptr,   nullptr,
    nullptr,   nullptr,
    nullptr,
};

Tcl_Channel
Open(Tcl_Interp *interp, Memory *m, int mask)
{
    static int serial = 0;
    std::string name = "mem" + std::to_string(serial++);
    Tcl_Channel chan = Tcl_CreateChannel(&kMemoryType, name.c_str(), m, mask);
    Tcl_RegisterChannel(interp, chan);
    return chan;
}

// Reads one tensor from the bytes; the count of bytes left unread goes to rest.
int
ReadFrom(Tcl_Interp *interp, const std::string &bytes, Tensor *t, size_t *rest)
{
    Memory *m = new Memory{ bytes, 0 };
    Tcl_Channel chan = Open(interp, m, TCL_READABLE);
    std::memset(t, 0, sizeof(*t));
    int code;
    {
        TranslationBracket bracket(chan);
        code = bracket.Open(interp);
        char first;
        if (code == TCL_OK && (Tcl_Read(chan, &first, 1) != 1 || first != '\x93')) {
            code = TCL_CONTINUE;
        }
        if (code == TCL_OK) {
            code = ReadNpyFile(interp, t, chan);
        }
        char probe[4096];
        size_t left = 0;
        int n;
        while ((n = Tcl_Read(chan, probe, sizeof(probe))) > 0) {
            left += static_cast<size_t>(n);
        }
        *rest = left;
    }
    Tcl_UnregisterChannel(interp, chan);
    return code;
}

int64_t
Bytes(const Tensor *t)
{
    return (t->order == 0 || t->data ? Ostrel_NElements(t) : 0) * Ostrel_ElemSize(t->type);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Tcl_Interp *interp = FuzzInterp();
    std::string bytes(reinterpret_cast<const char *>(data), size);
    Tensor t;
    size_t rest;
    int code = ReadFrom(interp, bytes, &t, &rest);
    if (code != TCL_OK) {
        if (t.data != nullptr) {
            std::abort();
        }
        Tcl_ResetResult(interp);
        return 0;
    }
    // The tensor keeps the record's invariants and every byte of its block can be read.
    if (t.order < 0 || t.order > MAX_TENSOR_ORDER || t.type < 0 || t.type >= ostrel::kTypeCount ||
        (t.data == nullptr) != (Bytes(&t) == 0)) {
        std::abort();
    }
    unsigned sum = 0;
    for (int64_t i = 0; i < Bytes(&t); i++) {
        sum += static_cast<unsigned char *>(t.data)[i];
    }
    // What the reader consumed is the header and the data; the rest is still in the channel.
    if (rest > size) {
        std::abort();
    }
    Memory *out = new Memory;
    Tcl_Channel chan = Open(interp, out, TCL_WRITABLE);
    {
        TranslationBracket bracket(chan);
        if (bracket.Open(interp) != TCL_OK || WriteNpyFile(interp, &t, chan) != TCL_OK) {
            std::abort();
        }
        Tcl_Flush(chan);
    }
    std::string written = out->bytes + "tail";
    Tcl_UnregisterChannel(interp, chan);
    Tensor back;
    if (ReadFrom(interp, written, &back, &rest) != TCL_OK || rest != 4 || back.type != t.type ||
        back.order != t.order || std::memcmp(back.dims, t.dims, sizeof(int) * t.order) != 0 ||
        Bytes(&back) != Bytes(&t) ||
        (Bytes(&t) > 0 && std::memcmp(back.data, t.data, Bytes(&t)) != 0)) {
        std::abort();
    }
    Ostrel_FreeData(&back);
    Ostrel_FreeData(&t);
    Tcl_ResetResult(interp);
    return static_cast<int>(sum & 0);
}
