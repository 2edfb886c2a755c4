# Warnings and sanitizers for our own targets only; dependencies are never built here.
set(QUODRIN_SANITIZE "" CACHE STRING "Sanitizers for our targets, e.g. address,undefined or thread")

function(quodrin_target_options target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
    -Wimplicit-fallthrough -Werror)
  if(QUODRIN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${QUODRIN_SANITIZE} -fno-omit-frame-pointer
      -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${QUODRIN_SANITIZE})
  endif()
endfunction()
