# SPDX-License-Identifier: MIT
# The protections a network-facing library gets from the distribution's
# build policy, for every build that ships. The sanitizer and fuzzer builds
# go without: fortified libc calls hide accesses from the sanitizers' own
# checks, and those builds are never installed.
option(SERVERLIB_HARDENING "Stack protector, fortified libc calls, full RELRO, CET" ON)

# glibc's fortified calls exist only when optimising (without, it warns and
# -Werror stops the build), so look at the last -O the build type passes.
string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}")
list(POP_BACK levels level)
set(SERVERLIB_OPTIMISED OFF)
if(level AND NOT level MATCHES "-O0$")
  set(SERVERLIB_OPTIMISED ON)
endif()

include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fcf-protection SERVERLIB_HAS_CF_PROTECTION)

if(SERVERLIB_HARDENING AND SERVERLIB_SANITIZE STREQUAL "" AND NOT SERVERLIB_FUZZ)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  if(SERVERLIB_HAS_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  if(SERVERLIB_OPTIMISED)
    # Replaces whatever level the environment's flags or the compiler set.
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)
  endif()
  add_link_options(LINKER:-z,relro,-z,now,-z,noexecstack)
endif()
