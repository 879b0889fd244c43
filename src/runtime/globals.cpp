// Call-time lookup of module-level names.
#include "runtime/globals.hpp"

namespace zembric::rt {

namespace {

// The interpreter's own NameError: its message, and `name` set for "Did you mean" hints.
void set_name_error(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    PyObject* error = PyErr_GetRaisedException();
    if (PyObject_SetAttrString(error, "name", name) < 0) PyErr_Clear();
    PyErr_SetRaisedException(error);
}

// --- Watching the namespaces that lookups are cached from ---------------------------------

constexpr int kMaxWatched = 8;
PyObject* watched[kMaxWatched];  // live dicts under watch; a dealloc event removes one
int watched_count = 0;
int watcher = -1;  // -2: none could be had, caching is off
PyInterpreterState* watcher_interpreter = nullptr;

int on_change(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
    ++namespace_epoch;
    if (event == PyDict_EVENT_DEALLOCATED) {
        for (int i = 0; i < watched_count; ++i)
            if (watched[i] == dict) {
                watched[i] = watched[--watched_count];
                break;
            }
    }
    return 0;
}

// Whether changes to `dict` advance namespace_epoch, watching it now if it can be. Watchers
// belong to one interpreter: namespaces of others are not cached.
bool watch(PyObject* dict) noexcept {
    for (int i = 0; i < watched_count; ++i)
        if (watched[i] == dict) return true;
    if (watcher == -2 || watched_count == kMaxWatched || !PyDict_CheckExact(dict)) return false;
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    if (watcher == -1) {
        watcher = PyDict_AddWatcher(on_change);
        if (watcher < 0) {
            PyErr_Clear();
            watcher = -2;
            return false;
        }
        watcher_interpreter = interpreter;
    }
    if (interpreter != watcher_interpreter) return false;
    if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    watched[watched_count++] = dict;
    return true;
}

}  // namespace

unsigned long long namespace_epoch = 1;

Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name, GlobalCache& cache) noexcept {
    PyObject* value;
    int found = PyDict_GetItemRef(globals, name, &value);
    if (found > 0 && watch(globals)) cache = {globals, value, namespace_epoch};
    if (found != 0) return Ref::steal(value);
    return load_global(globals, builtins, name);
}

Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name) noexcept {
    PyObject* value;
    if (PyDict_GetItemRef(globals, name, &value) != 0) return Ref::steal(value);  // found, or failed
    if (PyMapping_GetOptionalItem(builtins, name, &value) != 0) return Ref::steal(value);
    set_name_error(name);
    return {};
}

Ref builtins_for(PyObject* globals) noexcept {
    PyObject* key = str<"__builtins__">();
    PyObject* builtins;
    if (!key || PyDict_GetItemRef(globals, key, &builtins) < 0) return {};
    if (!builtins) return Ref::steal(PyEval_GetFrameBuiltins());
    if (PyModule_Check(builtins)) {
        Ref module = Ref::steal(builtins);
        return Ref::borrow(PyModule_GetDict(module.get()));
    }
    return Ref::steal(builtins);
}

}  // namespace zembric::rt
