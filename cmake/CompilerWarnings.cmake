# Warnings for every target of the project, carried by an INTERFACE target.
add_library(vemora_warnings INTERFACE)
target_compile_options(vemora_warnings INTERFACE
  -Wall                 # the usual suspects
  -Wextra               # and the less usual ones
  -Wpedantic            # stay within ISO C++
  -Wshadow              # a local hiding another name is a bug waiting to happen
  -Wnon-virtual-dtor    # a class with virtual functions needs a virtual destructor
  -Wold-style-cast      # casts must say which kind they are
  -Wcast-align          # casts that raise the alignment requirement
  -Wunused              # anything unused
  -Woverloaded-virtual  # an overload hiding a virtual function
  -Wconversion          # implicit conversions that may lose value
  -Wsign-conversion     # implicit sign changes
  -Wdouble-promotion    # float silently promoted to double
  # Not -Wnull-dereference: with GCC 12 at -O2 it fires inside libstdc++ (vector<string>
  # growth) on correct code.
  -Wformat=2            # printf-like format checks
  -Wimplicit-fallthrough # a case that runs into the next without saying so
  -Wmisleading-indentation # indentation that suggests a block that is not there
)
if(VEMORA_WARNINGS_AS_ERRORS)
  target_compile_options(vemora_warnings INTERFACE -Werror)
endif()
