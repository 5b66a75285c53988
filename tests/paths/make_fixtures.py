#!/usr/bin/python3
# make_fixtures.py --
#
#	Writes, once, the files that tests/paths.test reads through every path a script can take,
#	and what each must read as, so that the test itself needs neither Python nor Netpbm:
#
#	  tensor/  binary and ASCII tensor files of the six element types (written here byte for
#	           byte in the package's own layout), holding NaN, infinities, negative zero and
#	           subnormals, and data bytes of every value 0-255;
#	  npy/     .npy files of every accepted dtype, both byte orders, C and Fortran order, format
#	           versions 1.0, 2.0 and 3.0, written by NumPy;
#	  peer/    NumPy's own test arrays (numpy/lib/tests/test_format.py's basic_arrays) in the
#	           dtypes a tensor can hold, and the legacy files of NumPy's test data folder;
#	  pnm/     Netpbm and PAM images written by Netpbm's own tools (make_netpbm.sh), each with
#	           what pamtable prints for it.
#
#	Each folder has an expected.txt, one Tcl list a line:
#	  name type dims key tag   the file reads as a tensor of that type and shape whose
#	                           element bytes (little-endian, storage order) are the hex text
#	                           of the line "key hex" of values.txt
#	  name refuse tag          the file is refused, on every path alike
#	where tag is "base" for what was read before issue 17, "new" for the dtypes, header forms
#	and NaN words read since.
#	pnm/expected.txt holds, for each image, what `pamfile -machine` prints for it.
#
#	Run from anywhere with Debian's python3 (which has NumPy) and Netpbm installed:
#	    /usr/bin/python3 tests/paths/make_fixtures.py

import hashlib
import importlib.util
import io
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np
from numpy.lib import format as npformat

HERE = os.path.dirname(os.path.abspath(__file__))

# The element types in code order, their sizes, and the NumPy dtype of their storage.
TYPES = ["double", "float", "int", "byte", "short", "unsigned"]
SIZE = {"double": 8, "float": 4, "int": 4, "byte": 1, "short": 2, "unsigned": 4}
NP_OF = {"double": "<f8", "float": "<f4", "int": "<i4", "byte": "u1", "short": "<u2",
         "unsigned": "<u4"}

values = {}  # key -> hex


def value_key(data):
    h = data.hex()
    key = hashlib.sha1(data).hexdigest()[:12]
    values[key] = h
    return key


def clean(folder):
    path = os.path.join(HERE, folder)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def dims_text(shape):
    return "{" + " ".join(str(d) for d in shape) + "}"


# ---------------------------------------------------------------------------------------------
# Tensor files.

# A pattern of data bytes holding every value 0-255 once, in an order that puts CR LF pairs,
# lone CRs, LFs and the ^Z end-of-file character next to other bytes.
def every_byte():
    return bytes((i * 7 + 13) % 256 for i in range(256)) + b"\r\n\r\x1a\n\n\r"


def special_elements(tname):
    if tname == "double":
        words = [0x7ff8000000000000, 0xfff8000000000000, 0x7ff0000000000001, 0x7ff4000000000123,
                 0x7ff0000000000000, 0xfff0000000000000, 0x8000000000000000, 0x0000000000000001,
                 0x000fffffffffffff, 0x800fffffffffffff, 0x7fefffffffffffff, 0x3fb999999999999a]
        return b"".join(struct.pack("<Q", w) for w in words)
    if tname == "float":
        words = [0x7fc00000, 0xffc00000, 0x7f800001, 0x7fa00123, 0x7f800000, 0xff800000,
                 0x80000000, 0x00000001, 0x007fffff, 0x807fffff, 0x7f7fffff, 0x3dcccccd]
        return b"".join(struct.pack("<I", w) for w in words)
    if tname == "int":
        return struct.pack("<4i", -2**31, 2**31 - 1, -1, 0)
    if tname == "short":
        return struct.pack("<2H", 0, 65535)
    if tname == "unsigned":
        return struct.pack("<2I", 0, 2**32 - 1)
    return b""


def tensor_binary(tname, shape, data):
    code = 2 * TYPES.index(tname) + 1
    head = b"T%02d" % code + struct.pack("<i", len(shape)) + \
        b"".join(struct.pack("<i", d) for d in shape)
    return head + data


# The ASCII form of the same elements, as the package's writer formats them (the C library's
# %g prints nan, -nan, inf, -inf).
def ascii_number(tname, raw):
    if tname in ("double", "float"):
        v = struct.unpack("<d" if tname == "double" else "<f", raw)[0]
        width = 25 if tname == "double" else 15
        if math.isnan(v):
            return "%*s" % (width, "-nan" if raw[-1] & 0x80 else "nan")
        if math.isinf(v):
            return "%*s" % (width, "inf" if v > 0 else "-inf")
        return "%25.17g" % v if tname == "double" else "%15.9g" % v
    fmt = {"int": "<i", "byte": "<B", "short": "<H", "unsigned": "<I"}[tname]
    return "%d" % struct.unpack(fmt, raw)[0]


def tensor_ascii(tname, shape, data):
    code = 2 * TYPES.index(tname)
    lines = ["T%02d%d" % (code, len(shape))] + ["%d" % d for d in shape]
    size = SIZE[tname]
    for i in range(0, len(data), size):
        lines.append(ascii_number(tname, data[i:i + size]))
    return ("\n".join(lines) + "\n").encode("ascii")


def make_tensors():
    out = clean("tensor")
    expected = []
    for tname in TYPES:
        size = SIZE[tname]
        data = every_byte()
        data = data[: len(data) // size * size]
        data += special_elements(tname)
        n = len(data) // size
        if n % 2:
            data += bytes(size)
            n += 1
        shape = (2, n // 2)
        cases = [(tname, shape, data)]
        if tname == "byte":
            cases.append(("byte-3d", (4, 8, 8), bytes(range(256))))
        if tname == "double":
            cases.append(("double-scalar", (), struct.pack("<d", -0.0)))
        if tname == "int":
            cases.append(("int-empty", (3, 0), b""))
        for name, shp, d in cases:
            key = value_key(d)
            write_bytes(os.path.join(out, name + "-bin.t"), tensor_binary(tname, shp, d))
            expected.append("%s-bin.t %s %s %s base" % (name, tname, dims_text(shp), key))
            # The ASCII twin reads as its binary twin, up to what text keeps (see the driver);
            # NaN words are read since issue 17.
            text = tensor_ascii(tname, shp, d)
            tag = "new" if b"nan" in text else "base"
            twins = [("-ascii.t", text)]
            if name in ("double", "int", "byte"):
                twins.append(("-ascii-crlf.t", text.replace(b"\n", b"\r\n")))
            for suffix, t in twins:
                write_bytes(os.path.join(out, name + suffix), t)
                expected.append("%s%s %s %s %s %s" % (name, suffix, tname, dims_text(shp), key,
                                                       tag))
    # Corrupt files: every failure while reading a file is a file error, on every path alike.
    for name, text in [("corrupt-int-ascii.t", "T041\n2\n7\n12x\n"),
                       ("corrupt-overflow-ascii.t", "T041\n1\n99999999999999999999\n"),
                       ("corrupt-double-ascii.t", "T001\n1\n1.5.5\n"),
                       ("corrupt-plain.ppm", "P3\n1 1\n255\n1 2 x\n")]:
        write_bytes(os.path.join(out, name), text.encode("ascii"))
        expected.append("%s refuse new" % name)
    return expected


# ---------------------------------------------------------------------------------------------
# .npy files.

# The tensor type and the NumPy dtype that an accepted .npy dtype reads as, and whether it
# reads today ("base") or since issue 17 ("new").
NPY_DTYPES = [
    ("<f8", "double", "base"), (">f8", "double", "base"),
    ("<f4", "float", "base"), (">f4", "float", "base"),
    ("<i4", "int", "base"), (">i4", "int", "base"),
    ("|u1", "byte", "base"),
    ("<u2", "short", "base"), (">u2", "short", "base"),
    ("<u4", "unsigned", "base"), (">u4", "unsigned", "base"),
    ("<i8", "int", "new"), (">i8", "int", "new"),
    ("<u8", "unsigned", "new"),
    ("|b1", "byte", "new"), ("|i1", "int", "new"),
    ("<i2", "int", "new"), (">i2", "int", "new"),
    ("<f2", "float", "new"), (">f2", "float", "new"),
]
NPY_OF_DESCR = {d: (t, tag) for d, t, tag in NPY_DTYPES}


# Elements of dtype dt whose stored bytes hold every value 0-255 where the dtype allows, plus
# the dtype's special values.
def npy_elements(dt):
    dt = np.dtype(dt)
    k = dt.kind
    raw = every_byte()
    if k == "b":
        return np.array([i % 3 == 0 for i in range(40)], dtype=dt)
    if k == "f" and dt.itemsize == 2:
        bits = np.frombuffer(raw[: len(raw) // 2 * 2], dtype="<u2").copy()
        # A signalling NaN may be quieted by a hardware conversion: only quiet NaNs are kept.
        snan = ((bits & 0x7c00) == 0x7c00) & ((bits & 0x03ff) != 0) & ((bits & 0x0200) == 0)
        bits[snan] |= 0x0200
        specials = np.array([0x7e00, 0xfe00, 0x7e01, 0x7c00, 0xfc00, 0x8000, 0x0001, 0x03ff,
                             0x7bff, 0x3c00], dtype="<u2")
        return np.concatenate([bits, specials]).view("<f2").astype(dt)
    if k == "f":
        base = np.frombuffer(raw[: len(raw) // dt.itemsize * dt.itemsize],
                             dtype="<u%d" % dt.itemsize)
        spec = np.frombuffer(special_elements("double" if dt.itemsize == 8 else "float"),
                             dtype="<u%d" % dt.itemsize)
        return np.concatenate([base, spec]).view("<f%d" % dt.itemsize).astype(dt)
    if dt.itemsize == 8:
        # Only values that fit the tensor type: every low byte value, the ends of the range.
        low = np.frombuffer(raw[: len(raw) // 4 * 4], dtype="<i4" if k == "i" else "<u4")
        if k == "i":
            ends = np.array([-2**31, 2**31 - 1, -1, 0], dtype=np.int64)
        else:
            ends = np.array([0, 2**32 - 1], dtype=np.uint64)
        return np.concatenate([low.astype(dt), ends.astype(dt)]).astype(dt)
    base = np.frombuffer(raw[: len(raw) // dt.itemsize * dt.itemsize],
                         dtype=dt.newbyteorder("<") if dt.itemsize > 1 else dt)
    info = np.iinfo(dt)
    return np.concatenate([base, np.array([info.min, info.max, 0], dtype=base.dtype)]).astype(dt)


# The element bytes that a tensor of type tname holds for array a (row-major, little-endian).
def tensor_bytes(a, tname):
    a = np.ascontiguousarray(a)
    if a.dtype.kind == "f" and a.dtype.itemsize == 2:
        return half_to_float_bits(a.astype("<f2").view("<u2")).tobytes()
    if a.dtype.kind == "b":
        return a.astype("u1").tobytes()
    return a.astype(NP_OF[tname], casting="unsafe").tobytes()


# binary16 to binary32 bit patterns, exactly (NaN payloads shifted into place).
def half_to_float_bits(h):
    out = []
    for x in h.ravel():
        x = int(x)
        sign = (x & 0x8000) << 16
        exp = (x >> 10) & 0x1f
        man = x & 0x3ff
        if exp == 0x1f:
            out.append(sign | 0x7f800000 | (man << 13))
        elif exp == 0:
            if man == 0:
                out.append(sign)
            else:
                e = 113
                while not man & 0x400:
                    man <<= 1
                    e -= 1
                out.append(sign | (e << 23) | ((man & 0x3ff) << 13))
        else:
            out.append(sign | ((exp + 112) << 23) | (man << 13))
    return np.array(out, dtype="<u4")


# The magic string, version and length of a .npy header, the header padded with blanks and a
# newline so that the data begins at a multiple of 64 bytes.
def npy_with_header(header, major):
    lenfmt = "<H" if major == 1 else "<I"
    start = 6 + 2 + struct.calcsize(lenfmt)
    pad = -(start + len(header) + 1) % 64
    text = (header + " " * pad + "\n").encode("latin-1")
    return b"\x93NUMPY" + bytes([major, 0]) + struct.pack(lenfmt, len(text)) + text


def save_npy(path, a, version):
    with open(path, "wb") as f:
        npformat.write_array(f, a, version=version, allow_pickle=False)


def make_npy():
    out = clean("npy")
    expected = []
    for descr, tname, tag in NPY_DTYPES:
        e = npy_elements(descr)
        n = len(e) // 8 * 8
        e = e[:n]
        stem = descr.replace("<", "le-").replace(">", "be-").replace("|", "")
        cases = [
            ("c-v1", e.reshape(4, n // 4), (1, 0)),
            ("f-v2", np.asfortranarray(e.reshape(2, 4, n // 8)), (2, 0)),
            ("c-v3", e, (3, 0)),
        ]
        for suffix, a, version in cases:
            name = "%s-%s.npy" % (stem, suffix)
            save_npy(os.path.join(out, name), a, version)
            key = value_key(tensor_bytes(a, tname))
            expected.append("%s %s %s %s %s" % (name, tname, dims_text(a.shape), key, tag))
    # A 0-d array and an empty one.
    for name, a, tname in [("le-f8-0d.npy", np.array(-0.0, dtype="<f8"), "double"),
                           ("be-i4-empty.npy", np.zeros((0, 3), dtype=">i4"), "int")]:
        save_npy(os.path.join(out, name), a, (1, 0))
        key = value_key(tensor_bytes(a, tname))
        expected.append("%s %s %s %s base" % (name, tname, dims_text(a.shape), key))
    # Legacy headers with L suffixes, as Python 2's NumPy wrote them (format 1.0 and 2.0).
    for name, a, version, tname in [
            ("le-f8-legacy-v1.npy", npy_elements("<f8")[:40].reshape(4, 10), 1, "double"),
            ("be-i4-legacy-v2.npy", npy_elements(">i4")[:24].reshape(2, 3, 4), 2, "int")]:
        shape = "(%s)" % ", ".join("%dL" % d for d in a.shape)
        header = "{'descr': '%s', 'fortran_order': False, 'shape': %s, }" % (a.dtype.str, shape)
        write_bytes(os.path.join(out, name), npy_with_header(header, version) + a.tobytes())
        key = value_key(tensor_bytes(a, tname))
        expected.append("%s %s %s %s new" % (name, tname, dims_text(a.shape), key))
    # Values of <i8 and <u8 that do not fit are refused, the channel left after the data.
    save_npy(os.path.join(out, "le-i8-toolarge.npy"),
             np.array([1, 2, 2**31, 4], dtype="<i8"), (1, 0))
    expected.append("le-i8-toolarge.npy refuse new")
    save_npy(os.path.join(out, "le-u8-toolarge.npy"),
             np.array([13, 10, 2**32], dtype="<u8"), (1, 0))
    expected.append("le-u8-toolarge.npy refuse new")
    # Refused dtypes, on every path alike.
    save_npy(os.path.join(out, "le-c16-refused.npy"), np.array([1 + 2j], dtype="<c16"), (1, 0))
    expected.append("le-c16-refused.npy refuse base")
    return expected


class _NoPytest:
    def __getattr__(self, name):
        return _NoPytest()

    def __call__(self, *args, **kwargs):
        if len(args) == 1 and callable(args[0]) and not kwargs:
            return args[0]
        return _NoPytest()


def make_peer():
    out = clean("peer")
    expected = []
    path = os.path.join(os.path.dirname(np.__file__), "lib", "tests", "test_format.py")
    # The module's lists are built at import time; pytest, which it imports for its tests,
    # need not be installed: a stand-in whose decorators change nothing does.
    sys.modules.setdefault("pytest", _NoPytest())
    spec = importlib.util.spec_from_file_location("numpy_test_format", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    shape_names = ["empty", "0d", "1d", "2d-c", "2d-f", "2d-noncontig"]
    seen = set()
    for i, a in enumerate(mod.basic_arrays):
        descr = a.dtype.str
        if descr not in NPY_OF_DESCR:
            continue
        tname, tag = NPY_OF_DESCR[descr]
        stem = descr.replace("<", "le-").replace(">", "be-").replace("|", "")
        name = "%s-%s.npy" % (stem, shape_names[i % 6])
        if name in seen:  # u1 and i1 have no byte order: '<' and '>' give one array
            continue
        seen.add(name)
        buf = io.BytesIO()
        npformat.write_array(buf, a, allow_pickle=False)
        write_bytes(os.path.join(out, name), buf.getvalue())
        key = value_key(tensor_bytes(a, tname))
        expected.append("%s %s %s %s %s" % (name, tname, dims_text(a.shape), key, tag))
    data = os.path.join(os.path.dirname(np.__file__), "lib", "tests", "data")
    for name, tag in [("win64python2.npy", "new"), ("python3.npy", "base")]:
        shutil.copy(os.path.join(data, name), os.path.join(out, name))
        a = np.load(os.path.join(data, name))
        tname = NPY_OF_DESCR[a.dtype.str][0]
        key = value_key(tensor_bytes(a, tname))
        expected.append("%s %s %s %s %s" % (name, tname, dims_text(a.shape), key, tag))
    return expected


# ---------------------------------------------------------------------------------------------
# Netpbm seeds: raw images whose samples hold every byte value, rewritten by Netpbm's tools.

def netpbm_seeds(folder):
    def put(name, head, body):
        write_bytes(os.path.join(folder, name), head.encode("ascii") + bytes(body))

    put("gray8.pgm", "P5\n15 18\n255\n", [(i * 7) % 256 for i in range(270)])
    g16 = []
    for i in range(260):
        g16 += [(i * 7) % 256, (i * 11 + 3) % 256]
    put("gray16.pgm", "P5\n13 20\n65535\n", g16)
    put("color8.ppm", "P6\n11 8\n255\n", [(i * 7) % 256 for i in range(264)])
    c16 = []
    for i in range(105):
        c16 += [(i * 5 + 1) % 256, (i * 13) % 256]
    put("color16.ppm", "P6\n5 7\n65535\n", c16)
    put("alpha8.pgm", "P5\n11 8\n255\n", [(i * 3 + 1) % 256 for i in range(88)])
    put("bits.pbm", "P4\n16 128\n", [(i * 7 + 13) % 256 for i in range(256)])
    # Written by hand, as other programs write them, and kept as they are: header lines ended
    # by CR LF (the CR is the one whitespace byte, the LF the first sample), a comment ended by
    # CR, a "#" directly after the last header number.
    put("hand-crlf-header.pgm", "P5\r\n3 2\r\n255\r\n", [13, 10, 26, 0, 255])
    put("hand-comment-cr.pgm", "P5\n# made by hand\r3 2 255\n", [13, 10, 26, 0, 255, 13])
    put("hand-hash-after-maxval-raw.pgm", "P5 3 1 255#c\n", [13, 10, 26])
    put("hand-hash-after-maxval-plain.pgm", "P2\n3 1\n255#comment\n1 2 3\n", [])
    put("hand-hash-after-height-plain.pbm", "P1\n5 1#c\n10110\n", [])
    put("hand-crlf.pam", "P7\r\nWIDTH 2\r\nHEIGHT 1\r\nDEPTH 3\r\nMAXVAL 65535\r\nENDHDR\n",
        [13, 10, 13, 10, 13, 10, 26, 26, 0, 255, 13, 10])


def main():
    lines = {"tensor": make_tensors(), "npy": make_npy(), "peer": make_peer()}
    for folder, expected in lines.items():
        with open(os.path.join(HERE, folder, "expected.txt"), "w") as f:
            f.write("\n".join(expected) + "\n")
    out = clean("pnm")
    with tempfile.TemporaryDirectory() as seeds:
        netpbm_seeds(seeds)
        subprocess.run(["sh", os.path.join(HERE, "make_netpbm.sh"), seeds, out], check=True)
    with open(os.path.join(HERE, "values.txt"), "w") as f:
        for key in sorted(values):
            f.write("%s %s\n" % (key, values[key]))


if __name__ == "__main__":
    main()
