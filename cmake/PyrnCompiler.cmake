# Warnings and sanitizers for every target of the tree.
set(PYRN_C_WARNINGS -Wall -Wextra -Wno-unused-parameter)
set(PYRN_CXX_WARNINGS -Wall -Wextra -Wno-unused-parameter)

add_compile_options(
  "$<$<COMPILE_LANGUAGE:C>:${PYRN_C_WARNINGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${PYRN_CXX_WARNINGS}>")

if(PYRN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(PYRN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PYRN_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  # Every object is instrumented for coverage; the fuzzer main is linked only
  # into the fuzz targets themselves.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds every folder below <dir> that has a CMakeLists.txt of its own (the
# first one found on each branch), so components can be added without
# touching a shared list.
function(pyrn_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child})
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
        add_subdirectory(${child})
      else()
        pyrn_add_subdirs(${child})
      endif()
    endif()
  endforeach()
endfunction()

# A module of the host API library: a static archive of position-independent
# objects with hidden visibility, linked whole into libpyrnlib_mt.so. Tests
# link the archive itself and so reach the module's internals.
function(pyrn_hostlib_module name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${name} PRIVATE PYRN_BUILDING_LIBRARY=1)
  set_property(GLOBAL APPEND PROPERTY PYRN_HOSTLIB_MODULES ${name})
endfunction()

# Shared objects are linked with every symbol resolved (--no-undefined),
# except where clang builds them with a sanitizer: its runtimes live in the
# executable that loads them, not in the shared objects.
set(PYRN_LINK_NO_UNDEFINED ON)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND (PYRN_SANITIZE OR PYRN_TSAN OR PYRN_FUZZ))
  set(PYRN_LINK_NO_UNDEFINED OFF)
endif()
