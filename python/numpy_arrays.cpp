// NumPy's C interface, loaded on first use (importing _yarvel does not import
// NumPy by itself).

#include "numpy_arrays.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace {

// The table of NumPy's C functions is filled by _import_array(); a failed
// import is remembered so that later calls do not retry it each time.
enum class NumpyState { NotLoaded, Loaded, Unavailable };
NumpyState numpy_state = NumpyState::NotLoaded;  // read and written under the GIL
// NumPy's float64 type description, looked up once: every new array takes a
// reference to it.
PyArray_Descr* float64_descr = nullptr;

bool loadNumpy() {
  if (numpy_state == NumpyState::NotLoaded) {
    numpy_state = _import_array() < 0 ? NumpyState::Unavailable : NumpyState::Loaded;
    if (numpy_state == NumpyState::Loaded) float64_descr = PyArray_DescrFromType(NPY_DOUBLE);
  }
  return numpy_state == NumpyState::Loaded;
}

}  // namespace

const double* contiguousFloat64Vector(PyObject* object, std::size_t& size) {
  if (!loadNumpy()) {
    PyErr_Clear();  // the general conversion reports what is wrong with `object`
    return nullptr;
  }
  if (!PyArray_CheckExact(object)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != NPY_DOUBLE ||
      !PyArray_ISCARRAY_RO(array) || !PyArray_ISNOTSWAPPED(array)) {
    return nullptr;
  }
  size = static_cast<std::size_t>(PyArray_DIM(array, 0));
  return static_cast<const double*>(PyArray_DATA(array));
}

PyObject* newFloat64Array(int ndim, const std::size_t* shape, bool column_major, double*& data) {
  if (!loadNumpy()) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "numpy could not be imported");
    return nullptr;
  }
  npy_intp dims[3] = {0, 0, 0};
  ndim = ndim < 3 ? ndim : 3;
  for (int i = 0; i < ndim; ++i) dims[i] = static_cast<npy_intp>(shape[i]);
  Py_INCREF(float64_descr);  // the new array steals this reference
  // Left uninitialised: every caller writes each element. NumPy derives the
  // strides from the order flag, which costs less than checking strides handed in.
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, float64_descr, ndim, dims, nullptr, nullptr,
                                         column_major ? NPY_ARRAY_F_CONTIGUOUS : 0, nullptr);
  if (array != nullptr) {
    data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
  }
  return array;
}

PyObject* contiguousFloat64Array(PyObject* object, const double*& data, int& ndim,
                                 std::size_t* shape) {
  if (!loadNumpy()) {
    PyErr_Clear();
    return nullptr;
  }
  Py_INCREF(float64_descr);  // PyArray_FromAny steals this reference
  // Without NPY_ARRAY_FORCECAST NumPy casts only where no value changes kind
  // (float32, integers and booleans to float64), so complex numbers and
  // strings are refused rather than cut down.
  PyObject* array = PyArray_FromAny(object, float64_descr, 0, 3,
                                    NPY_ARRAY_CARRAY_RO | NPY_ARRAY_NOTSWAPPED, nullptr);
  if (array == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  auto* view = reinterpret_cast<PyArrayObject*>(array);
  ndim = PyArray_NDIM(view);
  for (int i = 0; i < ndim; ++i) shape[i] = static_cast<std::size_t>(PyArray_DIM(view, i));
  data = static_cast<const double*>(PyArray_DATA(view));
  return array;
}
