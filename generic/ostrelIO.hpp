// ostrelIO.hpp --
//
//	Internal interfaces of the tensor file and image readers and writers: the binary-translation
//	bracket that raw channel I/O runs inside, the readers OstrelRead hands over to by a file's
//	first byte ("T" tensor files, "P" Netpbm images, 0x93 .npy arrays), the writers of each
//	representation, and the file and channel sources of the commands. Nothing here is exported.

#ifndef OSTREL_IO_HPP
#define OSTREL_IO_HPP

#include "ostrel.h"

#include <cstdint>

namespace ostrel {

// Makes a channel's -translation binary for the bracket's lifetime and puts the saved value back
// on every path. Binary translation also switches Tcl's -encoding to binary and clears
// -eofchar, so those two are saved and put back as well, and so is -buffersize when Grow()
// enlarged it. Open() fails with Tcl's message when the option cannot be read or set; nothing
// has been read or written then. A channel already in binary translation is left alone: a bracket
// opened inside another one, or on a channel opened "rb", sets and puts back nothing (but Grow).
class TranslationBracket
{
  public:
    explicit TranslationBracket(Tcl_Channel chan);
    TranslationBracket(const TranslationBracket &) = delete;
    TranslationBracket &operator=(const TranslationBracket &) = delete;
    ~TranslationBracket() { Close(); }
    int Open(Tcl_Interp *interp);
    // Puts every saved option back now; later calls do nothing.
    void Close();
    // Lets raw I/O of `bytes` bytes move through channel buffers of up to 1 MiB.
    void Grow(int64_t bytes);
    bool Grown() const { return grown_; }
    // The values saved by Open().
    const char *Translation() { return Tcl_DStringValue(&translation_); }
    const char *Encoding() { return Tcl_DStringValue(&encoding_); }
    const char *EofChar() { return Tcl_DStringValue(&eofChar_); }

  private:
    Tcl_Channel chan_;
    Tcl_DString translation_, encoding_, eofChar_, bufferSize_;
    bool open_ = false;
    bool passive_ = false; // the channel was in binary translation already
    bool grown_ = false;
};

// Gives the failure in progress the error class FILE, whatever message it carries: a file's
// contents that do not read are a file's fault, also where Tcl's own number or list parser made
// the message (and its code). Returns TCL_ERROR.
inline int
FileError(Tcl_Interp *interp)
{
    if (interp) {
        Tcl_SetErrorCode(interp, "OSTREL", "FILE", nullptr);
    }
    return TCL_ERROR;
}

// Reads a Netpbm image (P1 to P7) into a fresh tensor; entered just after the byte "P", with the
// channel in binary translation. An image becomes a byte tensor with its samples scaled to 0 ..
// 255, or, unscaled, a tensor of the smallest type that holds its maxval with the samples as
// stored (bitmaps: 1 for black). On failure the record owns no block.
int ReadPmFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, bool unscaled = false);

// OstrelRead with the choice of ReadPmFile: reads the next file of any format on chan.
int ReadTensor(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, bool unscaled);

// The representations a tensor can be written in: the tensor file's own two, a NumPy array file,
// raw Netpbm gray and color images and PAM images.
enum class FileFormat
{
    Binary,
    Ascii,
    Npy,
    Pgm,
    Ppm,
    Pam
};

// Writes the section low ... high of t on chan in the given representation; the binary and ASCII
// tensor files are exactly what OstrelWriteSection writes.
int WriteSectionAs(Tcl_Interp *interp,
                   Tensor *t,
                   const int low[],
                   const int high[],
                   Tcl_Channel chan,
                   FileFormat format);

// Reads a NumPy .npy array into a fresh tensor; entered just after the byte 0x93. Bytes that do
// not continue a .npy magic string fail as an unknown tensor file would. On failure the record
// owns no block.
int ReadNpyFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan);

// Write a whole tensor as a .npy file (format 1.0), or as an image: a raw PGM (h x w or h x w x 1),
// a raw PPM (h x w x 3) or a PAM (h x w or h x w x d) of a byte tensor (maxval 255) or a short
// one (maxval 65535, two-byte samples). Each refuses a type or shape it cannot hold before
// writing a byte. They run inside the caller's translation bracket.
int WriteNpyFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan);
int WritePmFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan, FileFormat format);

// The checks of WritePmFile alone, on a record whose type, order and dimensions are those of the
// image to write (its block is not read), so that a command can refuse before it opens a file.
int CheckPmImage(Tcl_Interp *interp, const Tensor *t, FileFormat format);

// The tensor file readers and writers; the readers are entered just after the magic number.
int ReadBinaryFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan);
int ReadAsciiFile(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan);
int WriteBinaryFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan);
int WriteAsciiFile(Tcl_Interp *interp, const Tensor *t, Tcl_Channel chan);

// The ASCII reader with its fast path for plain decimal lines on or off; both read the same
// values, leave the same messages and stop at the same place.
int ReadAsciiFileWith(Tcl_Interp *interp, Tensor *t, Tcl_Channel chan, bool fast);

// The file and channel sources of the commands. A file is opened and closed here; a channel is
// found by name and left open. Each fills a record that owns no block.
// `unscaled` is create's -unscaled (see ReadPmFile).
int ReadTensorFromFile(Tcl_Interp *interp, Tcl_Obj *fileNamePtr, Tensor *t, bool unscaled = false);
// create's -initchannel: "... is not an open I/O channel", "channel ... is not open for reading".
int ReadTensorFromChannel(Tcl_Interp *interp,
                          Tcl_Obj *channelNamePtr,
                          Tensor *t,
                          bool unscaled = false);
// The "file" operand (channel false) or the "channel" operand whose keyword is objv[k]: exactly
// one word must follow, the file's or the open channel's name.
int ReadFileOperand(Tcl_Interp *interp,
                    int objc,
                    Tcl_Obj *const objv[],
                    int k,
                    bool channel,
                    Tensor *t);

} // namespace ostrel

#endif // OSTREL_IO_HPP
