// ostrelCmdFile.cpp --
//
//	The file and channel sources of the commands: create's -initfile and -initchannel, and the
//	"file" and "channel" operands. Files are opened and closed here; channels named by a script
//	are found by name and never closed.

#include "ostrelHooks.hpp"
#include "ostrelIO.hpp"
#include "ostrelOwn.hpp"
#include "ostrelText.hpp"

namespace ostrel {

namespace {

// The innermost read place of this thread.
thread_local ReadPlace *innermost = nullptr;

} // namespace

// The read is findable by Of for as long as this object lives: the constructor pushes it on the
// thread's chain and the destructor pops it. Places must therefore end in reverse order of their
// creation, as local variables do. start_ is negative when the channel can't tell its position.
ReadPlace::ReadPlace(Tcl_Channel chan, Tcl_Obj *fileNamePtr)
  : chan_(chan)
  , fileNamePtr_(fileNamePtr)
  , start_(Tcl_Tell(chan))
  , outer_(innermost)
{
    innermost = this;
}

ReadPlace::~ReadPlace()
{
    innermost = outer_;
}

// Searches from the innermost place outwards, so when reads of one channel nest, the latest one
// answers. The result is null when no place on this thread has the channel.
ReadPlace *
ReadPlace::Of(Tcl_Channel chan)
{
    for (ReadPlace *p = innermost; p; p = p->outer_) {
        if (p->chan_ == chan) {
            return p;
        }
    }
    return nullptr;
}

int64_t
ReadPlace::Offset() const
{
    // Tcl_Tell returns -1 on a channel that can't seek; a failure at either end of the read falls
    // back to counted_. With a start of 100 and a position of 140 the offset is 40.
    Tcl_WideInt now = start_ >= 0 ? Tcl_Tell(chan_) : -1;
    return now >= 0 ? now - start_ : counted_;
}

int
ExplainReadLine(Tcl_Interp *interp,
                Tcl_Channel chan,
                int64_t unread,
                const MessagePiece *pieces,
                size_t n)
{
    // The place's words, then the reader's, as one line.
    ObjRef lead(Tcl_NewObj());
    Tcl_Obj *leadPtr = lead.get();
    ReadPlace *place = ReadPlace::Of(chan);
    // Without a place there is no starting point, so the channel's absolute position stands in.
    int64_t offset = place ? place->Offset() : Tcl_Tell(chan);
    // Unread bytes don't count as consumed: at offset 120 with 20 unread, the message says "after
    // 100 bytes of". An unknown offset, or one smaller than unread, becomes -1 and selects the
    // plain "in" wording.
    offset = offset >= unread ? offset - unread : -1;
    char buf[24];
    // 24 characters hold any 64-bit decimal with its sign. The length comes from the end pointer
    // FormatInt returns, so no terminator is needed.
    std::string_view number(buf, static_cast<size_t>(FormatInt(buf, offset) - buf));
    if (offset >= 0) {
        Tcl_AppendToObj(leadPtr, "after ", -1);
        Tcl_AppendToObj(leadPtr, number.data(), static_cast<int>(number.size()));
        Tcl_AppendToObj(leadPtr, offset == 1 ? " byte of " : " bytes of ", -1);
    } else {
        Tcl_AppendToObj(leadPtr, "in ", -1);
    }
    if (place && place->FileName()) {
        Tcl_AppendStringsToObj(leadPtr, "file \"", Tcl_GetString(place->FileName()), "\"", nullptr);
    } else {
        Tcl_AppendStringsToObj(leadPtr, "channel \"", Tcl_GetChannelName(chan), "\"", nullptr);
        // A script's channel may already have been partly read, so the count is relative to the
        // place. Without a place the number is the channel's own position and the note would be
        // false.
        if (place && offset >= 0) {
            Tcl_AppendToObj(leadPtr, ", counted from where the read began", -1);
        }
    }
    Tcl_AppendToObj(leadPtr, n > 0 ? ": " : "", -1);
    for (size_t i = 0; i < n; i++) {
        for (std::string_view v : { pieces[i].Head(), pieces[i].View(), pieces[i].Tail() }) {
            Tcl_AppendToObj(leadPtr, v.data(), static_cast<int>(v.size()));
        }
    }
    return Explain(interp, leadPtr);
}

int
ExplainWrite(Tcl_Interp *interp, Tcl_Channel chan, int64_t written)
{
    // The error code is fetched first, before another call can overwrite it.
    int error = Tcl_GetErrno();
    const char *reason = error != 0 ? Tcl_ErrnoMsg(error) : "the channel gave no reason";
    const char *name = Tcl_GetChannelName(chan);
    // A negative count marks a failure while flushing held bytes, where no number of bytes written
    // can be given.
    if (written < 0) {
        return Explain(interp,
                       "writing to channel \"",
                       name,
                       "\" failed as it pushed out the bytes it held: ",
                       reason);
    }
    return Explain(interp,
                   "writing to channel \"",
                   name,
                   "\" failed after ",
                   written,
                   written == 1 ? " byte: " : " bytes: ",
                   reason);
}

int
ReadTensorFromFile(Tcl_Interp *interp, Tcl_Obj *fileNamePtr, Tensor *t, bool unscaled)
{
    Tcl_Channel chan = Tcl_FSOpenFileChannel(interp, fileNamePtr, "r", 0);
    if (!chan) {
        // Tcl's own message says why the file could not be opened.
        ObjRef reason(Tcl_GetObjResult(interp));
        // Tcl's message is picked up before this call, because Fail puts its own message in the
        // interpreter.
        Fail(interp, kFile, "Could not read file \"", fileNamePtr, "\"");
        return Explain(interp, reason.get());
    }
    // The file name makes ExplainReadLine say "file" instead of the channel's generated name. The
    // place outlives the close below, which is harmless to its destructor: that only restores the
    // chain and doesn't use the channel.
    ReadPlace place(chan, fileNamePtr);
    int status = ReadTensor(interp, t, chan, unscaled);
    // The reader's message, not the close's, is the one reported.
    Tcl_Close(nullptr, chan);
    return status;
}

namespace {

// The named channel when it is open for reading; the messages differ between create and the
// operands.
int
ReadableChannel(Tcl_Interp *interp, Tcl_Obj *namePtr, bool operand, Tcl_Channel *chan)
{
    int mode;
    *chan = Tcl_GetChannel(interp, Tcl_GetString(namePtr), &mode);
    // mode is set only when the channel is found, so this test must precede the one on mode.
    if (!*chan) {
        operand ? Fail(interp, kFile, "Channel \"", namePtr, "\" is not open")
                : Fail(interp, kFile, "\"", namePtr, "\" is not an open I/O channel");
        return Explain(
          interp, "no channel named ", Quoted(namePtr), " is open in this interpreter");
    }
    if (!(mode & TCL_READABLE)) {
        operand ? Fail(interp, kFile, "Channel \"", namePtr, "\" is not readable")
                : Fail(interp, kFile, "channel \"", namePtr, "\" is not open for reading");
        return Explain(interp, "channel ", Quoted(namePtr), " is open for writing only");
    }
    return TCL_OK;
}

} // namespace

int
ReadTensorFromChannel(Tcl_Interp *interp, Tcl_Obj *channelNamePtr, Tensor *t, bool unscaled)
{
    Tcl_Channel chan;
    if (ReadableChannel(interp, channelNamePtr, false, &chan) != TCL_OK) {
        return TCL_ERROR;
    }
    // With no file name, errors in the data name the channel and count bytes from here, not from
    // the channel's beginning.
    ReadPlace place(chan, nullptr);
    return ReadTensor(interp, t, chan, unscaled);
}

// file fileName | channel channelName
int
ReadFileOperand(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int k, bool channel, Tensor *t)
{
    // The keyword is objv[k] and its single word objv[k + 1]: with k = 2, objc must be 4. Passing
    // this check is what makes the later uses of objv[k + 1] valid.
    if (objc != k + 2) {
        Fail(interp, kArgs, "Only one file name allowed");
        return ExplainExtraWords(interp, objv[k], objc, objv, k + 1, 1);
    }
    if (!channel) {
        return ReadTensorFromFile(interp, objv[k + 1], t);
    }
    Tcl_Channel chan;
    if (ReadableChannel(interp, objv[k + 1], true, &chan) != TCL_OK) {
        return TCL_ERROR;
    }
    ReadPlace place(chan, nullptr);
    return OstrelRead(interp, t, chan);
}

} // namespace ostrel
