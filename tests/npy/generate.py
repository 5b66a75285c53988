#!/usr/bin/python3
# generate.py --
#
#	Writes the NumPy files that tests/npy.test reads, with NumPy itself; run once with a Python
#	that has NumPy (/usr/bin/python3 tests/npy/generate.py) and commit what it writes into this
#	folder. The tests read the committed files and need no Python.
#
#	For each case NAME it writes NAME.npy, the file under test, and, when the file reads,
#	NAME.want.npy: NumPy's own conversion of the same array into the dtype of the element type it
#	reads into (int32, uint32, uint8 or float32), in C order and little-endian, a dtype whose
#	reading is the plain copy of its bytes. Refused files come without a want file.
#	The data of each array holds every byte value in every byte position that the element
#	type keeps.

import os
import shutil

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
for old in os.listdir(here):
    if old.endswith('.npy') or old.endswith('.npz'):
        os.remove(os.path.join(here, old))

b = np.arange(256, dtype=np.uint64)
# Four bytes per value, each position running through all 256 byte values.
lanes = [b, (b * 7 + 3) % 256, (b * 13 + 5) % 256, (b * 29 + 11) % 256]
word32 = lanes[0] | lanes[1] << 8 | lanes[2] << 16 | lanes[3] << 24
word16 = (lanes[0] | lanes[1] << 8).astype(np.uint16)


def save(name, a, version=(1, 0)):
    with open(os.path.join(here, name + '.npy'), 'wb') as f:
        np.lib.format.write_array(f, a, version=version, allow_pickle=True)


def case(name, a, want, version=(1, 0)):
    save(name, a, version)
    save(name + '.want', a.astype(want, order='C'))


def orders(a):
    """The array as it is (C order) and copied into Fortran order."""
    return [('c', a), ('f', np.asfortranarray(a))]


shape = (4, 8, 8)
values = {
    'i1': np.arange(-128, 128, dtype=np.int8),
    'b1': np.frombuffer(bytes(range(256)), dtype=np.bool_),
    'i2': word16.view(np.int16),
    'f2': word16.view(np.float16),
    'i8': word32.astype(np.uint32).view(np.int32).astype(np.int64),
    'u8': word32.astype(np.uint32).astype(np.uint64),
}
wants = {'i1': '<i4', 'b1': '|u1', 'i2': '<i4', 'f2': '<f4', 'i8': '<i4', 'u8': '<u4'}
versions = [(1, 0), (2, 0), (3, 0)]
k = 0
for code, flat in values.items():
    for bo in ('<', '>') if flat.dtype.itemsize > 1 else ('|',):
        a = flat.astype(flat.dtype.newbyteorder(bo if bo != '|' else '=')).reshape(shape)
        for o, arr in orders(a):
            v = versions[k % 3]
            k += 1
            tag = {'<': 'le', '>': 'be', '|': ''}[bo]
            case('%s%s-%s-v%d' % (code, tag, o, v[0]), arr, wants[code], v)

# Every float16 with the largest and the smallest exponent field (zeros, subnormals, infinities
# and NaNs, quiet and signalling) and the extremes of the normal range, both signs.
m = np.arange(1024, dtype=np.uint16)
halfEdges = np.concatenate([m, m | 0x7c00, np.array([0x0400, 0x7bff, 0x3c00], np.uint16)])
halfEdges = np.concatenate([halfEdges, halfEdges | 0x8000])
case('f2-edges', halfEdges.view(np.float16), '<f4')
case('f2be-edges', halfEdges.view(np.float16).astype('>f2'), '<f4', (2, 0))

# Zero-length, 0-d and one-element arrays of the new dtypes.
case('i8-empty', np.zeros((3, 0), dtype='<i8'), '<i4')
case('u8-scalar', np.array(4294967295, dtype='<u8'), '<u4')
case('b1-scalar', np.array(True), '|u1')
case('f2-one', np.array([-65504.0], dtype='<f2'), '<f4')

# Arrays with a value their element type cannot hold; the name gives the flat index.
def misfit(name, a, version=(1, 0)):
    save(name, a, version)


big = np.arange(64, dtype=np.int64).reshape(4, 16)
big[2, 5] = 2**31  # flat index 37
misfit('i8-misfit-c', big)
misfit('i8-misfit-f', np.asfortranarray(big), (2, 0))
low = np.arange(64, dtype='>i8').reshape(8, 8)
low[0, 3] = -2**31 - 1  # flat index 3
low[7, 7] = 2**40       # a later one is not the one named
misfit('i8be-misfit', low)
wide = np.arange(300, dtype='<u8')
wide[299] = 2**64 - 1   # the last element
misfit('u8-misfit', wide, (3, 0))
edge = np.array([2**31 - 1, -2**31], dtype='<i8')
case('i8-edges', edge, '<i4')
uedge = np.array([0, 2**32 - 1], dtype='>u8')
case('u8be-edges', uedge, '<u4')

# Dtypes that stay refused.
save('c16', np.array([1 + 2j, 3 - 4j], dtype='<c16'))
save('c8', np.array([1 + 2j], dtype='<c8'))
save('s3', np.array([b'abc', b'de'], dtype='|S3'))
save('u2', np.array(['ab', 'c'], dtype='<U2'))
save('obj', np.array([1, 'a', None], dtype=object))
save('rec', np.array([(1, 2.5)], dtype=[('a', '<i4'), ('b', '<f8')]))
save('m8', np.array(['2026-12-25'], dtype='<M8[D]'))
save('f16', np.array([1.5], dtype=np.longdouble))
np.savez(os.path.join(here, 'archive.npz'), a=np.arange(3))

# A file written by Python 2's NumPy, whose header gives the extent as 2L: NumPy's own.
legacy = os.path.join(os.path.dirname(np.__file__), 'lib', 'tests', 'data', 'win64python2.npy')
shutil.copy(legacy, os.path.join(here, 'win64python2.npy'))
save('win64python2.want', np.load(legacy).astype('<f8'))
