# The packages the build needs, each found with a message that names the Debian package to install
# when it is missing (scripts/setup.sh installs them all).

# qk_require_package(<find_package name> <Debian package> [find_package arguments...])
macro(qk_require_package name debian)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR "${name} not found: install the Debian package ${debian} (scripts/setup.sh does)")
  endif()
endmacro()

# qk_require_module(<prefix> <pkg-config module> <Debian package>): an imported target PkgConfig::<prefix>.
macro(qk_require_module prefix module debian)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${prefix}_FOUND)
    message(FATAL_ERROR "${module} not found: install the Debian package ${debian} (scripts/setup.sh does)")
  endif()
endmacro()

find_program(PKG_CONFIG_EXECUTABLE pkg-config)
if(NOT PKG_CONFIG_EXECUTABLE)
  message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config (scripts/setup.sh does)")
endif()
find_package(PkgConfig REQUIRED)

qk_require_package(Threads libc6-dev)
qk_require_package(ZLIB zlib1g-dev)
qk_require_package(OpenSSL libssl-dev)
qk_require_module(PCRE2_POSIX libpcre2-posix libpcre2-dev)
qk_require_module(LZO2 lzo2 liblzo2-dev)

# rapidxml is headers only: the imported target qk::rapidxml carries its folder.
find_path(RAPIDXML_INCLUDE_DIR rapidxml.hpp PATH_SUFFIXES rapidxml)
if(NOT RAPIDXML_INCLUDE_DIR)
  message(FATAL_ERROR "rapidxml.hpp not found: install the Debian package librapidxml-dev (scripts/setup.sh does)")
endif()
add_library(qk::rapidxml INTERFACE IMPORTED GLOBAL)
target_include_directories(qk::rapidxml INTERFACE ${RAPIDXML_INCLUDE_DIR})

if(QK_TESTS)
  qk_require_package(GTest "libgtest-dev and libgmock-dev")
  # The test of the layer check.
  qk_require_package(Python3 python3 COMPONENTS Interpreter)
endif()
if(QK_BENCH)
  qk_require_package(benchmark libbenchmark-dev)
endif()
