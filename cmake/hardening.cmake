# The hardening flags that Debian builds its packages with (dpkg-buildflags
# with hardening=+all), for every build that is not instrumented: the stack
# protector, fortified libc calls where the code is optimized, format checks,
# position-independent executables, and relocations made read-only and bound
# at start-up.
option(GT_HARDEN "Build with Debian's hardening flags (not with GT_SANITIZE or GT_FUZZ)" ON)
if(GT_HARDEN AND NOT GT_SANITIZE AND NOT GT_FUZZ)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -Wdate-time
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
