// fuzz_readsection.cpp --
//
//	libFuzzer target for OstrelReadSection. The first byte of an input chooses the element type
//	of a 3 x 4 destination, the section read into it (whole, a row, a column, one element or a
//	2 x 2 block) and the channel's translation; the rest are the bytes the channel holds. A
//	failed read must leave the destination's bytes and the channel's options unchanged and no
//	block behind.

#include "fuzz_chan.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static const int kLow[5][2] = { { 0, 0 }, { 1, 0 }, { 0, 2 }, { 1, 2 }, { 1, 1 } };
    static const int kHigh[5][2] = { { 2, 3 }, { 1, 3 }, { 2, 2 }, { 1, 2 }, { 2, 2 } };
    Tcl_Interp *interp = fuzz::Interp();
    uint8_t sel = data[0];
    data++;
    size--;
    Tensor dest;
    std::memset(&dest, 0, sizeof(dest));
    dest.type = sel % 6;
    dest.order = 2;
    dest.dims[0] = 3;
    dest.dims[1] = 4;
    fuzz::Require(Ostrel_AllocData(interp, &dest) == TCL_OK, "destination");
    int esize = Ostrel_ElemSize(dest.type);
    for (int i = 0; i < 12; i++) {
        Ostrel_SetElemValue(static_cast<char *>(dest.data) + i * esize, dest.type, i * 1.5 - 4);
    }
    const std::vector<char> before(static_cast<char *>(dest.data),
                                   static_cast<char *>(dest.data) + 12 * esize);
    int section = (sel / 6) % 5;
    int low[2] = { kLow[section][0], kLow[section][1] };
    int high[2] = { kHigh[section][0], kHigh[section][1] };
    Tcl_Channel chan =
      fuzz::BytesChannel(data, size, fuzz::kTranslations[(sel >> 5) & 7], "utf-8", 0);
    const std::string options = fuzz::Options(chan);
    if (OstrelReadSection(interp, &dest, low, high, chan) != TCL_OK) {
        fuzz::Require(std::memcmp(before.data(), dest.data, before.size()) == 0,
                      "destination unchanged after a failed read");
    }
    fuzz::Require(fuzz::Options(chan) == options, "channel options put back");
    Tcl_Close(nullptr, chan);
    Ostrel_FreeData(&dest);
    Tcl_ResetResult(interp);
    return 0;
}
