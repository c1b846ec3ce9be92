# Toolchain file for 32-bit x86 programs on an x86-64 Linux system with the
# multilib compilers (Debian: g++-multilib). Give it at the first configure of
# a build folder, so that every compiler check, CMAKE_SIZEOF_VOID_P (4) and
# find_package() see the 32-bit target:
#   cmake -S . -B build32 -DCMAKE_TOOLCHAIN_FILE=<this file>
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_INIT "-m32")
endforeach()
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-m32")
endforeach()
