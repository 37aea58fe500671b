# The flags a Debian package gets from its build flags (dpkg-buildflags).
#
# Source paths relative to the source tree, as reproducible=+fixfilepath gives them:
# the log's caller field and the debug information then name src/... rather than
# the build machine's folders, which a reproducible build must not depend on.
target_compile_options(vemora_options INTERFACE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")

# hardening=+all: fortified libc calls, a stack protector, relocations resolved at
# start and then read-only. Not with sanitizers, which bring their own checks, and
# fortification only where the code is optimised, which it needs.
if(NOT VEMORA_SANITIZERS)
  target_compile_definitions(vemora_options INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  target_compile_options(vemora_options INTERFACE -fstack-protector-strong)
  target_link_options(vemora_options INTERFACE LINKER:-z,relro LINKER:-z,now)
endif()
