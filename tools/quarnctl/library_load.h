// quarnctl loads quarn.dll itself (it links the delay-import library), so
// that --help and --version work without it and a missing or broken
// library is told in words, not by the system's loader before main.
#pragma once

namespace quarnctl {

// Loads quarn.dll on the calling thread and binds all seven functions, as
// the system's loader would have at start. The calling thread is then the
// one that loaded the library, whose WM_QUIT stops its receive pump. On a
// failure it prints what is missing and where it was looked for (with
// --json also the error object) and returns false; the exit code is then
// kLibraryMissing.
bool LoadTheLibrary();

// The library's receive pump, stopped as a host with a message loop stops
// it: the calling thread loaded the library, and retrieving WM_QUIT here
// ends the pump. Done before the process ends, so that the end never
// catches the pump inside a request to the driver, which Wine does not
// always survive (its ExitProcess can then hang for good). Does nothing
// when the library was not loaded.
void StopReceivePump();

}  // namespace quarnctl
