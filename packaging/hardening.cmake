# The hardening Debian asks of the programs it ships (lintian's hardening tags): fortified string
# and memory functions, a stack protector, and every symbol bound at start so that the relocated
# data can be made read-only. The packages are made from the normal tree, so it is hardened too.
# The sanitizer trees are not (AddressSanitizer puts its own checks in those functions), and
# _FORTIFY_SOURCE needs an optimized build, so a Debug tree goes without it.
if(NOT DRYX_SANITIZE)
  set(optimized $<NOT:$<CONFIG:Debug>>)
  add_compile_options($<${optimized}:-U_FORTIFY_SOURCE> $<${optimized}:-D_FORTIFY_SOURCE=2>
                      -fstack-protector-strong)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
