/*
 * Makes the name first, since event_ reads name_ while it is being constructed.
 */
#include "tests/support/named_objects.h"

#include "tests/support/windows.h"

namespace quarntest {

NamedEvent::NamedEvent(const char* role)
    : name_(UniqueName(role)), event_(CreateEventA(nullptr, FALSE, FALSE, name_.c_str()))
{
}

}  // namespace quarntest
