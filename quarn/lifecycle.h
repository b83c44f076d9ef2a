// What runs when the library is loaded into a process and unloaded from it,
// and the hook that stops the receive pump when the loading thread
// retrieves WM_QUIT.
#pragma once

namespace quarn {

void LibraryAttach();
// processEnding: the notification comes from the end of the process (every
// other thread has ended), not from an unload.
void LibraryDetach(bool processEnding);

}  // namespace quarn
