// The extension module's one exported symbol.
#include "fenwix/py/module.h"

PyMODINIT_FUNC PyInit__fenwix(void) { return fenwix::py::module_definition(); }
