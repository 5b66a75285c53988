// fuzz_read.cpp --
//
//	libFuzzer target for OstrelRead over a channel made from an input's bytes, read as up to
//	three files one after another. Bad input must end in a message with no block left behind and
//	the channel's options as they were; nothing may be read or written outside a block.
//
//	An input whose first byte is below 0xA0 is a file as it stands, read through a channel in
//	Tcl's default configuration, so plain files serve as seeds. A first byte from 0xA0 to 0xBF
//	chooses the channel's translation (bits 0 to 2), encoding (bit 3) and a small buffer (bit 4)
//	for the bytes after it. From 0xC0 up, the bytes after it are the lines of an ASCII tensor
//	file after its magic number, of the element type in bits 3 to 5, read twice: once by the
//	fast reader and once line by line with Tcl_Gets and Tcl's parsers. Both must give the
//	same status, message, shape and element bytes, and leave the same bytes unread.

#include "fuzz_chan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {

// Status, message, shape and elements of one read, then what the channel still holds.
std::string
AsciiOutcome(Tcl_Interp *interp, const uint8_t *data, size_t size, uint8_t sel, bool fast)
{
    Tcl_Channel chan = fuzz::BytesChannel(data, size, fuzz::kTranslations[sel & 7], "utf-8", 0);
    Tensor t;
    std::memset(&t, 0, sizeof(t));
    t.type = ((sel >> 3) & 7) % 6;
    Tcl_ResetResult(interp);
    int status = ostrel::ReadAsciiFileWith(interp, &t, chan, fast);
    std::string s = std::to_string(status) + "\n" + Tcl_GetStringResult(interp) + "\n";
    if (status == TCL_OK) {
        s += std::to_string(t.order);
        for (int k = 0; k < t.order; k++) {
            s += " " + std::to_string(t.dims[k]);
        }
        if (t.data) {
            size_t bytes = static_cast<size_t>(Ostrel_NElements(&t)) * Ostrel_ElemSize(t.type);
            s.append(static_cast<const char *>(t.data), bytes);
        }
        Ostrel_FreeData(&t);
    } else {
        fuzz::Require(t.data == nullptr, "no block after a failed read");
    }
    Tcl_Obj *rest = Tcl_NewObj();
    Tcl_IncrRefCount(rest);
    Tcl_ReadChars(chan, rest, -1, 0);
    s += "\nrest:";
    s += Tcl_GetString(rest);
    Tcl_DecrRefCount(rest);
    Tcl_Close(nullptr, chan);
    return s;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    Tcl_Interp *interp = fuzz::Interp();
    uint8_t sel = data[0];
    if (sel >= 0xC0) {
        data++;
        size--;
        std::string fast = AsciiOutcome(interp, data, size, sel, true);
        std::string slow = AsciiOutcome(interp, data, size, sel, false);
        // Tcl 8.6 decodes a cut-off four-byte UTF-8 sequence by where it falls in its buffer:
        // `gets` and `encoding convertfrom` give different characters for the same bytes. Where
        // the input holds such a lead byte, the messages are compared in their ASCII characters.
        if (std::any_of(data, data + size, [](uint8_t b) { return b >= 0xF0; })) {
            auto ascii = [](std::string &text) {
                text.erase(std::remove_if(text.begin(),
                                          text.end(),
                                          [](char c) { return static_cast<uint8_t>(c) >= 0x80; }),
                           text.end());
            };
            ascii(fast);
            ascii(slow);
        }
        if (fast != slow) {
            std::fprintf(stderr, "fast:\n%s\nline by line:\n%s\n", fast.c_str(), slow.c_str());
        }
        fuzz::Require(fast == slow, "fast and line-by-line ASCII reading agree");
        Tcl_ResetResult(interp);
        return 0;
    }
    bool configured = sel >= 0xA0;
    if (configured) {
        data++;
        size--;
    }
    Tcl_Channel chan = fuzz::BytesChannel(data,
                                          size,
                                          configured ? fuzz::kTranslations[sel & 7] : "auto",
                                          configured && (sel & 8) ? "cp850" : "utf-8",
                                          configured && (sel & 16) ? 16 : 0);
    const std::string before = fuzz::Options(chan);
    for (int i = 0; i < 3; i++) {
        Tensor t;
        std::memset(&t, 0, sizeof(t));
        int status = OstrelRead(interp, &t, chan);
        fuzz::Require(fuzz::Options(chan) == before, "channel options put back");
        if (status != TCL_OK) {
            fuzz::Require(t.data == nullptr, "no block after a failed read");
            break;
        }
        fuzz::Require(t.order >= 0 && t.order <= MAX_TENSOR_ORDER, "order in range");
        if (t.data) {
            // Every byte of the block is there to be read.
            size_t bytes = static_cast<size_t>(Ostrel_NElements(&t)) * Ostrel_ElemSize(t.type);
            volatile unsigned sum = 0;
            for (size_t b = 0; b < bytes; b++) {
                sum += static_cast<const unsigned char *>(t.data)[b];
            }
            (void)sum;
        }
        Ostrel_FreeData(&t);
    }
    Tcl_Close(nullptr, chan);
    Tcl_ResetResult(interp);
    return 0;
}
