#pragma once

// Direct access to NumPy arrays through NumPy's own C interface, for the calls
// where nanobind's general conversions (a DLPack import for every argument, a
// Python-level numpy call for every result) would cost more than the work
// itself. Only numpy_arrays.cpp includes NumPy's headers.

#include <Python.h>

#include <cstddef>

/// The elements of `object` when it is a NumPy array (not a subclass) of
/// native-endian float64 with one dimension and contiguous, aligned storage;
/// `size` receives their number. Null for anything else, which the caller then
/// converts the general way; sets no Python error.
const double* contiguousFloat64Vector(PyObject* object, std::size_t& size);

/// A new float64 NumPy array that owns its memory, with `ndim` (1 to 3)
/// dimensions of the sizes in `shape`; row-major, or column-major when
/// `column_major` is set. Its elements are not initialised: the caller writes
/// every one of them through `data`, which receives the first element. Null with a Python
/// error set when NumPy cannot be imported or the memory is not there.
PyObject* newFloat64Array(int ndim, const std::size_t* shape, bool column_major, double*& data);

/// A new reference to a C-contiguous, aligned, native float64 NumPy array of at
/// most three dimensions holding `object`'s values: `object` itself when it is
/// one already, otherwise a copy made by NumPy from any array of a real or
/// integer dtype, a nested sequence of numbers, or anything with the array
/// interface. Only casts that lose nothing are made (a complex array is
/// refused). `data` receives the first element, `ndim` and `shape` the
/// dimensions. Null for anything else; sets no Python error.
PyObject* contiguousFloat64Array(PyObject* object, const double*& data, int& ndim,
                                 std::size_t* shape);
