/* The module `zembric._util`: the tool runner and the package's exception. It amounts to
this Python, the text of tests/twin/zembric_py/_util.py (the twin that the behaviour tests run
against too; tests/test_twin.py keeps the two alike):

    import subprocess

    class ZembricException(Exception):
        pass

    def zembric(*args: str) -> str:
        result = subprocess.run(["/opt/bin/zembric", *args],
                                capture_output=True, text=True, check=False)
        if result.returncode:
            raise ZembricException(f"{result.stdout}\n{result.stderr}")
        return result.stdout
*/
#include "bridge/util.hpp"

#include "bridge/members.hpp"
#include "runtime/calls.hpp"
#include "runtime/classes.hpp"
#include "runtime/raise.hpp"

namespace zembric::bridge {

namespace {

namespace ex = rt::expr;

// The text of a failed run: standard output, a line feed, standard error, each as f"{...}".
rt::Ref failure_message(PyObject* result) noexcept {
    rt::Ref empty = rt::Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0));
    rt::Ref out = empty ? rt::getattr<"stdout">(result) : rt::Ref();
    rt::Ref out_text = rt::Ref::steal(out ? PyObject_Format(out.get(), empty.get()) : nullptr);
    rt::Ref err = out_text ? rt::getattr<"stderr">(result) : rt::Ref();
    rt::Ref err_text = rt::Ref::steal(err ? PyObject_Format(err.get(), empty.get()) : nullptr);
    if (!err_text) return {};
    return rt::Ref::steal(PyUnicode_FromFormat("%U\n%U", out_text.get(), err_text.get()));
}

// zembric(*args: str) -> str
PyObject* run_tool(rt::Function& fn, PyObject* const* args, Py_ssize_t nargs) noexcept {
    // 1. subprocess.run, as bound in this module now
    rt::Ref subprocess = fn.global<"subprocess">();
    rt::Ref run = subprocess ? rt::module_attr<"run">(subprocess.get()) : rt::Ref();
    // 2. the argument vector: the tool, then every argument unchanged
    PyObject* tool = run ? rt::interned<kToolPath>() : nullptr;
    rt::Ref argv = rt::Ref::steal(tool ? PyList_New(nargs + 1) : nullptr);
    if (!argv) return nullptr;
    PyList_SET_ITEM(argv.get(), 0, Py_NewRef(tool));
    for (Py_ssize_t i = 0; i < nargs; ++i) PyList_SET_ITEM(argv.get(), i + 1, Py_NewRef(args[i]));
    // 3. run(argv, capture_output=True, text=True, check=False)
    PyObject* keywords = rt::kwnames<"capture_output", "text", "check">();
    if (!keywords) return nullptr;
    PyObject* call_args[] = {argv.get(), Py_True, Py_True, Py_False};
    rt::Ref result = rt::Ref::steal(PyObject_Vectorcall(run.get(), call_args, 1, keywords));
    // 4. the exit status, by its truth value
    rt::Ref status = result ? rt::getattr<"returncode">(result.get()) : rt::Ref();
    int failed = status ? PyObject_IsTrue(status.get()) : -1;
    if (failed < 0) return nullptr;
    // 5. success: standard output exactly as captured
    if (!failed) return rt::getattr<"stdout">(result.get()).release();
    // 6. failure: ZembricException(f"{stdout}\n{stderr}")
    rt::Ref exception_class = fn.global<"ZembricException">();
    rt::Ref message = exception_class ? failure_message(result.get()) : rt::Ref();
    rt::Ref exception = rt::Ref::steal(message ? PyObject_CallOneArg(exception_class.get(), message.get()) : nullptr);
    return exception ? rt::raise(exception.get()) : nullptr;
}

constexpr rt::ClassDef exception_class = {
    .name = "ZembricException",
    .bases = ex::tuple<ex::name<"Exception">>,
};

constexpr rt::FunctionDef runner = {
    .name = "zembric",
    .params = {{.name = "args", .annotation = ex::name<"str">, .star = true}},
    .returns = ex::name<"str">,
    .impl = run_tool,
};

}  // namespace

int util_body(PyObject* module) noexcept {
    PyObject* ns = PyModule_GetDict(module);  // borrowed

    // import subprocess
    if (rt::bind(ns, "subprocess", rt::Ref::steal(PyImport_ImportModule("subprocess"))) < 0) return -1;
    // class ZembricException(Exception)
    if (rt::bind(ns, "ZembricException", rt::make_class(exception_class, ns)) < 0) return -1;
    // def zembric(*args: str) -> str
    if (rt::bind(ns, "zembric", rt::make_function(runner, ns, nullptr)) < 0) return -1;
    return 0;
}

}  // namespace zembric::bridge
