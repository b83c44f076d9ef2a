# The programmer's guide shows each example program whole, exactly as the
# tests build it.
file(READ ${ROOT}/docs/guide.md readme)
file(GLOB_RECURSE examples ${ROOT}/examples/*.c ${ROOT}/examples/*.cpp)
if(NOT examples)
  message(FATAL_ERROR "no examples found under ${ROOT}/examples")
endif()
foreach(example IN LISTS examples)
  file(READ ${example} text)
  string(FIND "${readme}" "${text}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "docs/guide.md does not show ${example} as it is")
  endif()
endforeach()
