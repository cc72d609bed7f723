// The Python face: a single-phase extension module whose only function reports
// the build's interface tag. All real work goes through the C interface.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The interpreter's symbols come from the host that imports the module. Weak
// references keep the library loadable and linkable by C programs that never
// import it (no libpython in the process): they only call the qv_ exports.
#pragma weak PyErr_Occurred
#pragma weak PyErr_SetString
#pragma weak PyExc_ImportError
#pragma weak PyExc_SystemError
#pragma weak PyInterpreterState_Get
#pragma weak PyInterpreterState_GetID
#pragma weak PyModule_Create2
#pragma weak PyUnicode_FromStringAndSize

namespace {

// "quandralveth_dicore c-api+" and the four-character tag of the binding layer
// (hand-written CPython API).
constexpr char kAbiInfo[] = "quandralveth_dicore c-api+capi";
static_assert(sizeof(kAbiInfo) - 1 == 30);

PyObject* abi_info_py(PyObject*, PyObject*) { return PyUnicode_FromStringAndSize(kAbiInfo, 30); }

PyMethodDef kMethods[] = {
    {"abi_info_py", abi_info_py, METH_NOARGS, "abi_info_py()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// m_size 0 (not -1): on a re-import CPython calls the init function again
// instead of copying a dict, so the cached module object is handed back.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "quandralveth_dicore", "", 0, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

PyObject* g_module = nullptr;
int64_t g_interp = -1;

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quandralveth_dicore() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = interp ? PyInterpreterState_GetID(interp) : -1;
    if (id < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "cannot read the interpreter id");
        return nullptr;
    }
    if (g_interp < 0) {
        g_interp = id;
    } else if (g_interp != id) {
        PyErr_SetString(PyExc_ImportError, "quandralveth_dicore does not support sub-interpreters");
        return nullptr;
    }
    if (g_module != nullptr) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* m = PyModule_Create(&kModule);
    if (m == nullptr) return nullptr;
    g_module = m;
    Py_INCREF(g_module);  // the cache keeps its own reference
    return m;
}
