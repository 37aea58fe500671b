# Sanitizers and library assertions for every target, carried by an INTERFACE target.
add_library(vemora_options INTERFACE)
target_compile_definitions(vemora_options INTERFACE
  $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
if(VEMORA_SANITIZERS)
  target_compile_options(vemora_options INTERFACE
    -fsanitize=${VEMORA_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(vemora_options INTERFACE -fsanitize=${VEMORA_SANITIZERS})
  if(VEMORA_SANITIZERS MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fences are invisible to ThreadSanitizer and GCC says so at each use; the
    # orderings they stand for are also made by the locks and atomics around them.
    target_compile_options(vemora_options INTERFACE -Wno-tsan)
  endif()
endif()
