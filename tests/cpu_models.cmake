# SPDX-License-Identifier: MIT
# The cipher tests again as CPUs with fewer features: qemu64 (the plain
# 64-bit model) has neither AES instructions nor SSSE3 (the bitsliced code
# must be chosen), Nehalem has SSSE3 but no AES instructions (the byte
# shuffle code), Haswell has them but no 256-bit vector AES (the SSE
# kernels). AES_test checks that the dispatch chose the implementation
# named here; crypt_test runs the shared library's handles on it. qemu-x86_64 runs each binary as that CPU. Sanitizer
# runtimes do not run under it, so only the plain build registers these.
# The emulated byte shuffles are slow: crypt_test takes minutes as Nehalem.
if(SERVERLIB_SANITIZE STREQUAL "")
  foreach(binary AES_test crypt_test)
    foreach(model qemu64:bitsliced Nehalem:vperm Haswell:aesni)
      string(REPLACE ":" ";" model ${model})
      list(GET model 0 cpu)
      list(GET model 1 expected)
      set(name ${binary}.cpu.${cpu}.${expected})
      if(SERVERLIB_QEMU)
        add_test(NAME ${name} COMMAND ${SERVERLIB_QEMU} -cpu ${cpu} $<TARGET_FILE:${binary}>)
        set_tests_properties(${name} PROPERTIES
          ENVIRONMENT SERVERLIB_EXPECT_CIPHER=${expected} LABELS plain-only TIMEOUT 600)
      else()
        add_test(NAME ${name}
          COMMAND sh -c "echo 'skipped: qemu-x86_64 not found (Debian package qemu-user)'; exit 77")
        set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS plain-only)
      endif()
    endforeach()
  endforeach()
endif()
