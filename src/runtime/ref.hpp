// Owned references. Every PyObject* the module owns lives in a Ref, so that an early return
// on error cannot leak; where a reference is created, steal() or borrow() says whose it is.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zembric::rt {

class Ref {
public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::move(*this));
        p_ = std::exchange(other.p_, nullptr);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference, typically the result of a C API call (null stays null).
    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed pointer.
    [[nodiscard]] static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference over: to an API that steals it, or as a function's result.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // A second, new reference to the same object, for an API that steals one.
    [[nodiscard]] PyObject* new_ref() const noexcept { return Py_XNewRef(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A reference held for the life of the process and never released: static destructors run
// after the interpreter has been finalised, when a Py_DECREF would touch freed memory.
class ProcessRef {
public:
    constexpr ProcessRef() noexcept = default;
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Keeps `value`; a reference kept earlier is released (only happens before first use).
    void keep(Ref value) noexcept { Py_XSETREF(p_, value.release()); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace zembric::rt
