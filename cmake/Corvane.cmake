# Build conventions shared by every module: one static library per module,
# one GoogleTest binary per module, a shared precompiled header.

option(CORVANE_SELF_CONTAINED
  "Release program that needs the C library alone: libstdc++, libgcc and every dependency linked from static archives, fmt header-only"
  OFF)
if(CORVANE_SELF_CONTAINED)
  # Every find_library (pkg-config's included) takes the .a archive; OpenSSL's
  # and zlib's modules have switches of their own.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
endif()

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)

find_program(CCACHE_PROGRAM ccache)
# A launcher given on the command line (tools/build_cpu_time, which measures
# each step) replaces ccache.
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The precompiled header needs these to be cached at all.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
endif()

# The clang builds (sanitizers, ThreadSanitizer, fuzzing) keep their static
# libraries as thin archives: an index of the objects where they lie instead
# of a second copy of them. The sanitizer build's objects are hundreds of MB,
# and copying them into archives was a sizeable part of its link steps. The
# release build (g++, link-time optimisation) keeps full archives.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> --thin qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> --thin q <TARGET> <LINK_FLAGS> <OBJECTS>")
endif()

# A cross compiler finds no mold of its own (ld.mold in its program path):
# cross builds link with the compiler's own ld.
if(NOT CMAKE_CROSSCOMPILING)
  find_program(MOLD_PROGRAM mold)
endif()

# Everything of ours links this: language level, warnings, sanitizers,
# Asio's separately compiled implementation.
add_library(corvane_base INTERFACE)
target_compile_features(corvane_base INTERFACE cxx_std_20)
target_compile_options(corvane_base INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(CORVANE_WERROR)
  target_compile_options(corvane_base INTERFACE -Werror)
endif()
# GCC's -Wsubobject-linkage catches a header that defines a type with external
# linkage holding a member of an anonymous-namespace or lambda type, which
# would differ in every unit including it. It exempts the main source file,
# where such types are fine, but a unity build includes every source into a
# generated file, so each coroutine frame or template instantiation over a
# source's own anonymous-namespace type or lambda is flagged although each
# source is still compiled exactly once. Only unity targets drop the warning;
# a plain build (release) keeps it for the headers.
target_compile_options(corvane_base INTERFACE
  $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)
target_compile_definitions(corvane_base INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_include_directories(corvane_base INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(CORVANE_SELF_CONTAINED)
  target_link_libraries(corvane_base INTERFACE Boost::headers fmt::fmt-header-only Threads::Threads)
  target_link_options(corvane_base INTERFACE -static-libstdc++ -static-libgcc)
else()
  target_link_libraries(corvane_base INTERFACE Boost::headers fmt::fmt Threads::Threads)
endif()
if(MOLD_PROGRAM AND NOT CMAKE_CROSSCOMPILING)
  target_link_options(corvane_base INTERFACE -fuse-ld=mold)
endif()
# The release program is built for size: on a GX its own code pages are most
# of its resident memory and it shares the flash with the whole system. -Os
# everywhere; every function and object in a section of its own so that the
# linker drops what nothing reaches; link-time optimisation across the
# modules (the coroutines included), which inlines and merges identical
# template instantiations between them.
option(CORVANE_LTO "Link-time optimisation in a Release build" ON)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CORVANE_SANITIZE AND NOT CORVANE_FUZZ)
  # After CMAKE_CXX_FLAGS_RELEASE's -O3 on both lines: the link step of
  # link-time optimisation compiles too.
  # A library marked HOT (corvane_library: the request paths of the EVCS
  # server and the HTTPS listener) keeps -O2: those paths are what the GX and
  # the browser wait on.
  # The test code of the g++ check build (CORVANE_TEST_CODE, below) is
  # compiled without optimisation.
  target_compile_options(corvane_base INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:CORVANE_HOT>>,-O2,$<IF:$<BOOL:$<TARGET_PROPERTY:CORVANE_TEST_CODE>>,-O0,-Os>>
    -ffunction-sections -fdata-sections)
  target_link_options(corvane_base INTERFACE -Os -Wl,--gc-sections)
  if(CORVANE_LTO)
    include(CheckIPOSupported)
    check_ipo_supported(RESULT CORVANE_IPO_SUPPORTED OUTPUT CORVANE_IPO_ERROR)
    if(CORVANE_IPO_SUPPORTED)
      set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
      # g++ 12 names the fields of a coroutine frame after its own numbering
      # of temporaries, which differs between translation units, so at link
      # time every coroutine of a header reads as two different frame types
      # (same layout, other field names). A plain build never checks this.
      target_link_options(corvane_base INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-odr>)
    else()
      message(WARNING "No link-time optimisation: ${CORVANE_IPO_ERROR}")
    endif()
  endif()
endif()
if(CORVANE_SANITIZE)
  target_compile_options(corvane_base INTERFACE -fsanitize=${CORVANE_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(corvane_base INTERFACE -fsanitize=${CORVANE_SANITIZE})
  if(CORVANE_SANITIZE MATCHES "thread")
    # Asio's fences are fine; TSan only cannot model them (a GCC warning).
    target_compile_options(corvane_base INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  endif()
  if(CORVANE_SANITIZE MATCHES "undefined")
    target_compile_options(corvane_base INTERFACE -fno-sanitize-recover=undefined)
    # clang's UBSan has a check that GCC's lacks, the function-type check of
    # indirect calls, and clang 14 cannot emit it on coroutine frames
    # ("Cannot represent a difference across sections"): that one check is
    # off, every check of the GCC build stays.
    target_compile_options(corvane_base INTERFACE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  endif()
  if(CORVANE_SANITIZE MATCHES "address")
    # Position-dependent executables: the instrumented binaries carry hundreds
    # of MB of data full of pointers, which a PIE relocates at every start
    # (seconds per process, every page made private). The objects stay PIC.
    target_link_options(corvane_base INTERFACE -no-pie)
    # No redzones around globals with GCC: registering and poisoning them
    # took most of a process start (about 2 s, every black-box start of the
    # service) and the leak check's scan at exit. Heap and stack checks stay.
    target_compile_options(corvane_base INTERFACE $<$<CXX_COMPILER_ID:GNU>:--param=asan-globals=0>)
  endif()
endif()
# The fuzz build (clang): every library carries libFuzzer's coverage
# instrumentation; only the fuzz targets link libFuzzer itself.
if(CORVANE_FUZZ)
  target_compile_options(corvane_base INTERFACE -fsanitize=fuzzer-no-link)
endif()

# clang compiles the code of a precompiled header once: the inline functions
# and template instances the header defines go into an object of its own (the
# header compiled as a source, in the header's library), and every unit built
# with the header calls them there instead of compiling its own copy. That
# copy was a second or more of every unit of the test build. The definitions
# stay weak, so the two headers' objects (the tests link both) share them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  option(CORVANE_PCH_CODEGEN "Compile the precompiled headers' code once into an object (clang)" ON)
endif()
# That object holds every inline function of the headers, used or not, and a
# few of them call what no library exports: libstdc++'s own path constructor
# calls a member the shared library keeps hidden, GoogleTest's C++20 printers
# call functions its C++17 archive lacks. Nothing of ours reaches them: the
# linker drops unreached sections, and with them those references.
# Not in the fuzz build: libFuzzer's coverage tables hold the address of every
# function they instrument, so the linker keeps them all, those of the
# header's object too, with the references above and calls into libraries a
# fuzz target does not link (the driver's). There each unit compiles the
# header's inline code itself, as in the g++ builds.
if(CORVANE_FUZZ)
  set(CORVANE_PCH_CODEGEN OFF)
endif()
if(CORVANE_PCH_CODEGEN)
  target_link_options(corvane_base INTERFACE -Wl,--gc-sections)
  # The shared header then holds the project's most used headers too (pch.hpp).
  target_compile_definitions(corvane_base INTERFACE CORVANE_PCH_CODEGEN)
endif()

# corvane_pch_library(<target> <header>): the static library <target> whose
# precompiled header is <header>; the targets that reuse it link it.
function(corvane_pch_library target header)
  add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  target_precompile_headers(${target} PRIVATE ${header})
  if(CORVANE_PCH_CODEGEN)
    target_compile_options(${target} PRIVATE -fpch-codegen)
    # CMake's own place for the header it precompiles (Ninja, clang).
    set(pch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/cmake_pch.hxx.pch)
    target_sources(${target} PRIVATE ${pch})
    # CMake names the language (-x c++); `-x none` hands the type back to the
    # file's extension, so that clang reads it as a precompiled header.
    set_source_files_properties(${pch} PROPERTIES
      LANGUAGE CXX GENERATED ON OBJECT_DEPENDS ${pch}
      SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON
      COMPILE_OPTIONS "-x;none;-Wno-unused-command-line-argument")
  endif()
endfunction()

# One precompiled header for all targets: standard library, fmt, nlohmann/json
# and Asio's core.
find_package(nlohmann_json 3.11 REQUIRED)
corvane_pch_library(corvane_pch ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)
target_link_libraries(corvane_pch PUBLIC corvane_base nlohmann_json::nlohmann_json)

function(corvane_use_pch target)
  target_precompile_headers(${target} REUSE_FROM corvane_pch)
  target_link_libraries(${target} PRIVATE corvane_pch)
endfunction()

# In a size-built release the libraries marked HOT (corvane_library) keep
# -O2, and g++ takes a precompiled header only at the flags it was built
# with: they share one of their own, the same header built at -O2.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CORVANE_SANITIZE AND NOT CORVANE_FUZZ)
  set(CORVANE_HOT_BUILD ON)
  corvane_pch_library(corvane_pch_hot ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)
  target_link_libraries(corvane_pch_hot PUBLIC corvane_base nlohmann_json::nlohmann_json)
  set_target_properties(corvane_pch_hot PROPERTIES CORVANE_HOT ON)
endif()

# corvane_library(<module> [HOT] SOURCES ... [DEPS ...])
# Makes the static library corvane_<module>. HOT marks a request path that
# stays fast in a size-built release (the EVCS server, the HTTPS listener):
# it keeps -O2 there, with the precompiled header built at -O2.
function(corvane_library name)
  cmake_parse_arguments(ARG "HOT" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(corvane_${name} PUBLIC corvane_base ${ARG_DEPS})
  if(ARG_HOT AND CORVANE_HOT_BUILD)
    set_target_properties(corvane_${name} PROPERTIES CORVANE_HOT ON)
    target_precompile_headers(corvane_${name} REUSE_FROM corvane_pch_hot)
    target_link_libraries(corvane_${name} PRIVATE corvane_pch_hot)
  else()
    corvane_use_pch(corvane_${name})
  endif()
endfunction()

# The g++ build of `make test` runs the unit tests of the modules that use
# coroutines over the modules as they ship (their release flags). The tests'
# own code need not be optimised for that: without optimisation g++ compiles
# it in about two thirds of the time, which is most of that build's test half.
# Marks the test code's targets (the unit tests, their helpers and their
# precompiled header, which must share its flags).
option(CORVANE_TEST_CODE_O0 "Compile the unit tests' own code without optimisation (Release)" OFF)
function(corvane_mark_test_code target)
  if(CORVANE_TEST_CODE_O0)
    set_target_properties(${target} PROPERTIES CORVANE_TEST_CODE ON)
  endif()
endfunction()

# corvane_test(<module> SOURCES ... [DEPS ...] [LABELS ...])
# Makes the GoogleTest binary test_<module> and registers it with ctest.
function(corvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE corvane_base corvane_test_support ${ARG_DEPS}
                        GTest::gmock corvane_test_main)
  target_precompile_headers(test_${name} REUSE_FROM corvane_test_pch)
  target_link_libraries(test_${name} PRIVATE corvane_test_pch)
  corvane_mark_test_code(test_${name})
  add_test(NAME ${name} COMMAND test_${name})
  set_property(GLOBAL APPEND PROPERTY CORVANE_UNIT_TESTS ${name})
  # Its share of ctest's slots is set with every other test's at the end of
  # tests/CMakeLists.txt.
  set_tests_properties(${name} PROPERTIES LABELS "unit;${ARG_LABELS}" TIMEOUT 600)
endfunction()
