// The tolvark._core extension module: multi-phase initialisation with one
// execution step that adds the Tolvark class and the two one-shot functions,
// each listed in __all__.
#include <string>

#include <fmt/core.h>

#include "conversions.h"
#include "errors.h"
#include "module_functions.h"
#include "python_api.h"
#include "tolvark_type.h"

namespace tolvark::python {
namespace {

// Appends `name` to the module's __all__ (creating the list when the module
// has none), then sets the attribute. Returns false with an exception set.
bool add_to_module(PyObject* module, PyObject* name, PyObject* value) {
  PyObject* namespace_dict = PyModule_GetDict(module);  // borrowed
  if (namespace_dict == nullptr) return false;
  PyObject* all = PyDict_GetItemString(namespace_dict, "__all__");  // borrowed
  Ref created;
  if (all == nullptr) {
    created = Ref(PyList_New(0));
    if (!created || PyObject_SetAttrString(module, "__all__", created.get()) != 0) return false;
    all = created.get();
  } else if (!PyList_Check(all)) {
    raise_error(PyExc_TypeError, "__all__ of the module is not a list");
    return false;
  }
  return PyList_Append(all, name) == 0 && PyObject_SetAttr(module, name, value) == 0;
}

// Adds a built-in function bound to the module under its own __name__.
bool add_function(PyObject* module, PyMethodDef* definition) {
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return false;
  Ref function(PyCFunction_NewEx(definition, module, module_name.get()));
  if (!function) return false;
  Ref name(PyObject_GetAttrString(function.get(), "__name__"));
  return name && add_to_module(module, name.get(), function.get());
}

bool init_steps(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise_error(PyExc_TypeError, fmt::format("'{}' object is not an instance of 'module'",
                                             type_name(Py_TYPE(module))));
    return false;
  }
  PyObject* cls = tolvark_class();  // borrowed
  if (cls == nullptr) return false;
  Ref class_name(PyUnicode_FromString("Tolvark"));
  return class_name && add_to_module(module, class_name.get(), cls) &&
         add_function(module, detect_loop_definition()) && add_function(module, compress_text_definition());
}

// The execution step: 0 on success, -1 with an exception set. Nothing is
// undone after a failure.
int init_core_module(PyObject* module) {
  Ref done(run_guarded([&]() -> PyObject* { return init_steps(module) ? Py_NewRef(Py_None) : nullptr; }));
  return done ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_core_module)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Tolvark Python bindings \u2014 imported as `tolvark._core`.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tolvark::python

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&tolvark::python::module_definition); }
