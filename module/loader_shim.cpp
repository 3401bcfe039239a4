// Lets the module load far enough under another CPython for its version gate to refuse it.
//
// The binding library refers to _PyThreadState_UncheckedGet, which CPython 3.12 exports and 3.13
// no longer does; an unresolved symbol would make the dynamic loader fail before the module's
// initialisation could report the version mismatch. This weak, interposable definition only
// satisfies the loader: wherever the interpreter exports the real function, the interpreter's
// definition is found first, and elsewhere the version gate refuses the module before anything
// could call it.
#include <Python.h>

extern "C" __attribute__((weak, visibility("default"))) PyThreadState* _PyThreadState_UncheckedGet(void) {
  return PyThreadState_Get();
}
