// Binding all of quarn.dll's delay imports at once, which the C run time's
// __HrLoadAllImportsForDll cannot do in a program that GNU ld linked
// (ld_delay_import_directory.cpp says why).
#pragma once

namespace quarnctl {

// Binds every function that the program imports from quarn.dll through the
// delay-import library, by the run time's delay-load helper (which loads
// the library, unless it is loaded already, and calls the failure hook for
// what it cannot have). False when the program has no such imports.
bool BindAllQuarnImports();

}  // namespace quarnctl
