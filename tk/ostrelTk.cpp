// ostrelTk.cpp --
//
//	Ostrel::tk: copies byte tensors into Tk photo images and back.
//
//	ostrel::tk::put tensor photo
//		copies a byte tensor into the photo image, which takes the tensor's size:
//		height x width or height x width x 1 (gray), height x width x 3 (RGB) or
//		height x width x 4 (RGB and alpha).
//	ostrel::tk::get photo tensor
//		makes a new byte tensor of height x width x 3 holding the photo's red, green and blue.
//
//	Only Ostrel's exported interface and Tk's photo interface are used.

#include "ostrel.h"
#include "ostrelTraits.hpp"

#include <tk.h>

#include <cstdio>
#include <string>

namespace {

// Sets the message as the interpreter result and -errorcode {OSTREL cls}, the package's own
// class words, and returns TCL_ERROR.
int
Fail(Tcl_Interp *interp, const char *cls, const std::string &message)
{
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message.data(), static_cast<int>(message.size())));
    Tcl_SetErrorCode(interp, "OSTREL", cls, nullptr);
    return TCL_ERROR;
}

// Adds one line to -errorinfo after the message, as the package's own refusals do; returns
// TCL_ERROR.
int
Explain(Tcl_Interp *interp, const std::string &line)
{
    Tcl_AddErrorInfo(interp, ("\n    (" + line + ")").c_str());
    return TCL_ERROR;
}

std::string
Quoted(Tcl_Obj *objPtr)
{
    return std::string("\"") + Tcl_GetString(objPtr) + "\"";
}

std::string
ShapeWords(const Tensor *t)
{
    std::string s = "{";
    for (int k = 0; k < t->order; k++) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), k > 0 ? " %d" : "%d", t->dims[k]);
        s += buf;
    }
    return s + "}";
}

int
FindPhoto(Tcl_Interp *interp, Tcl_Obj *nameObj, Tk_PhotoHandle *photo)
{
    *photo = Tk_FindPhoto(interp, Tcl_GetString(nameObj));
    if (!*photo) {
        Fail(interp, "NAME", "no photo image named " + Quoted(nameObj));
        return Explain(interp,
                       "image create photo makes one; image names lists the images there are");
    }
    return TCL_OK;
}

int
PutBody(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "tensor photo");
        return TCL_ERROR;
    }
    Tensor *t = Ostrel_Lookup(interp, Tcl_GetString(objv[1]));
    if (!t) {
        Fail(interp, "NAME", "No such tensor " + Quoted(objv[1]));
        return Explain(interp, "ostrel::create makes one; ostrel::tk::get makes one of a photo");
    }
    if (t->type != TENSOR_BYTE) {
        Fail(interp,
             "TYPE",
             "cannot copy tensor " + Quoted(objv[1]) +
               " into a photo image: only byte tensors can be copied");
        const char *type =
          t->type >= 0 && t->type < ostrel::kTypeCount ? ostrel::kTypeFacts[t->type].name : "other";
        return Explain(interp,
                       Quoted(objv[1]) + " is a " + type +
                         " tensor; ostrel::create -type byte converts a copy");
    }
    // Samples per pixel: 1 gray, 3 red, green and blue, 4 with alpha.
    int samples = t->order == 2 ? 1 : t->order == 3 ? t->dims[2] : 0;
    if (samples != 1 && samples != 3 && samples != 4) {
        Fail(interp,
             "SHAPE",
             "cannot copy a tensor of shape " + ShapeWords(t) +
               " into a photo image: it must be height x width or height x width x 1, 3 or 4");
        return Explain(interp,
                       t->order == 3
                         ? "it has " + std::to_string(t->dims[2]) +
                             " samples a pixel; a photo takes 1 (gray), 3 (RGB) or 4 (RGBA)"
                         : "it has order " + std::to_string(t->order) +
                             "; a photo takes order 2 or 3");
    }
    if (t->dims[0] == 0 || t->dims[1] == 0) {
        Fail(interp,
             "SHAPE",
             "cannot copy a tensor of shape " + ShapeWords(t) +
               " into a photo image: an image needs at least one pixel");
        return Explain(interp,
                       std::string(t->dims[0] == 0 ? "its height" : "its width") + " (extent " +
                         (t->dims[0] == 0 ? "0" : "1") + ") is 0");
    }
    Tk_PhotoHandle photo;
    if (FindPhoto(interp, objv[2], &photo) != TCL_OK) {
        return TCL_ERROR;
    }
    Tk_PhotoImageBlock block;
    block.pixelPtr = static_cast<unsigned char *>(t->data);
    block.width = t->dims[1];
    block.height = t->dims[0];
    block.pixelSize = samples;
    block.pitch = block.width * block.pixelSize;
    for (int c = 0; c < 3; c++) {
        block.offset[c] = samples == 1 ? 0 : c;
    }
    // Without an alpha sample the offset points past the pixel: every pixel is opaque.
    block.offset[3] = samples == 4 ? 3 : samples;
    if (Tk_PhotoSetSize(interp, photo, block.width, block.height) != TCL_OK) {
        return TCL_ERROR;
    }
    return Tk_PhotoPutBlock(
      interp, photo, &block, 0, 0, block.width, block.height, TK_PHOTO_COMPOSITE_SET);
}

int
GetBody(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "photo tensor");
        return TCL_ERROR;
    }
    Tk_PhotoHandle photo;
    if (FindPhoto(interp, objv[1], &photo) != TCL_OK) {
        return TCL_ERROR;
    }
    int width, height;
    Tk_PhotoGetSize(photo, &width, &height);
    // The tensor is made as ostrel::create makes it, which refuses names already in use.
    Tcl_Obj *size = Tcl_NewListObj(0, nullptr);
    for (int extent : { height, width, 3 }) {
        Tcl_ListObjAppendElement(nullptr, size, Tcl_NewIntObj(extent));
    }
    Tcl_Obj *words[] = { objv[0],
                         objv[2],
                         Tcl_NewStringObj("-type", -1),
                         Tcl_NewStringObj("byte", -1),
                         Tcl_NewStringObj("-size", -1),
                         size };
    for (Tcl_Obj *w : words) {
        Tcl_IncrRefCount(w);
    }
    int code = OstrelCreateCmd(nullptr, interp, 6, words);
    for (Tcl_Obj *w : words) {
        Tcl_DecrRefCount(w);
    }
    if (code != TCL_OK) {
        return code;
    }
    Tensor *t = Ostrel_Lookup(interp, Tcl_GetString(objv[2]));
    if (!t) {
        Fail(interp, "NAME", "No such tensor " + Quoted(objv[2]));
        return Explain(interp, "the command that held the tensor was deleted while it was made");
    }
    if (!t->data) {
        return TCL_OK;
    }
    Tk_PhotoImageBlock block;
    Tk_PhotoGetImage(photo, &block);
    unsigned char *out = static_cast<unsigned char *>(t->data);
    for (int y = 0; y < height; y++) {
        const unsigned char *row = block.pixelPtr + static_cast<ptrdiff_t>(y) * block.pitch;
        for (int x = 0; x < width; x++) {
            const unsigned char *pixel = row + static_cast<ptrdiff_t>(x) * block.pixelSize;
            for (int c = 0; c < 3; c++) {
                *out++ = pixel[block.offset[c]];
            }
        }
    }
    return TCL_OK;
}

// The commands leave -errorcode {OSTREL class} on failure, as the package's own commands do.
int
PutCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return Ostrel_FinishCommand(interp, PutBody(interp, objc, objv));
}

int
GetCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
{
    return Ostrel_FinishCommand(interp, GetBody(interp, objc, objv));
}

} // namespace

extern "C" OSTREL_EXPORT int
Ostreltk_Init(Tcl_Interp *interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr || Tk_InitStubs(interp, "8.6", 0) == nullptr) {
        return TCL_ERROR;
    }
    if (!Tcl_FindNamespace(interp, "::ostrel::tk", nullptr, 0) &&
        !Tcl_CreateNamespace(interp, "::ostrel::tk", nullptr, nullptr)) {
        return TCL_ERROR;
    }
    Tcl_CreateObjCommand(interp, "::ostrel::tk::put", PutCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "::ostrel::tk::get", GetCmd, nullptr, nullptr);
    return Tcl_PkgProvideEx(interp, "Ostrel::tk", "4.0", nullptr);
}
