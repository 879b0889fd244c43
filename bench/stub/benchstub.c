/* _benchstub.Prepared(value): a callable that takes any arguments and returns `value` at
   once. It stands in for subprocess.run and subprocess.call in the layer benchmark, so that
   the stub costs every layer the same: one vectorcall, whether made from C or from Python. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *value;
} Prepared;

static PyObject *
prepared_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    (void)args, (void)nargsf, (void)kwnames;
    return Py_NewRef(((Prepared *)self)->value);
}

static PyObject *
prepared_new(PyTypeObject *type, PyObject *args, PyObject *kwargs)
{
    PyObject *value;
    if (kwargs && PyDict_GET_SIZE(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "Prepared() takes no keyword arguments");
        return NULL;
    }
    if (!PyArg_UnpackTuple(args, "Prepared", 1, 1, &value))
        return NULL;
    Prepared *self = (Prepared *)type->tp_alloc(type, 0);
    if (!self)
        return NULL;
    self->vectorcall = prepared_vectorcall;
    self->value = Py_NewRef(value);
    return (PyObject *)self;
}

static void
prepared_dealloc(PyObject *self)
{
    Py_XDECREF(((Prepared *)self)->value);
    Py_TYPE(self)->tp_free(self);
}

static PyTypeObject PreparedType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "_benchstub.Prepared",
    .tp_basicsize = sizeof(Prepared),
    .tp_dealloc = prepared_dealloc,
    .tp_vectorcall_offset = offsetof(Prepared, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_new = prepared_new,
};

static int
exec_module(PyObject *module)
{
    if (PyType_Ready(&PreparedType) < 0)
        return -1;
    return PyModule_AddObjectRef(module, "Prepared", (PyObject *)&PreparedType);
}

static PyModuleDef_Slot slots[] = {{Py_mod_exec, exec_module}, {0, NULL}};
static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_benchstub", NULL, 0, NULL, slots};

PyMODINIT_FUNC
PyInit__benchstub(void)
{
    return PyModuleDef_Init(&definition);
}
