// What runs when the library is loaded into a process and unloaded from it.
#pragma once

namespace quarn {

void LibraryAttach();
void LibraryDetach();

}  // namespace quarn
