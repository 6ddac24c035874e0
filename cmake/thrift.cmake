# The inter-process channel definitions: every src/ipc/*.thrift is compiled at build time with the
# Thrift compiler into build/generated/ipc/generated/ (included as "ipc/generated/<name>.h", through
# the build/generated folder that quarn_core already has on its include path), and the generated
# code becomes the library quarn_ipc_thrift, linked into quarn_core. Nothing generated is kept in the
# source tree.
#
# Per module <m>.thrift: <m>_types.{h,cpp}, <m>_constants.{h,cpp} when it declares constants, and
# per service <S>: <S>.{h,cpp} (client, processor, argument and result records) and <S>_methods.h,
# the table of the service's methods with their kind (made by thrift_methods.cmake from the
# compiler's JSON description), which the channel processors read.
find_program(QUARN_THRIFT_COMPILER thrift REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)

set(QUARN_THRIFT_IDL_DIR ${CMAKE_SOURCE_DIR}/src/ipc)
set(QUARN_THRIFT_ROOT ${CMAKE_BINARY_DIR}/generated)
set(QUARN_THRIFT_OUT ${QUARN_THRIFT_ROOT}/ipc/generated)
set(QUARN_THRIFT_JSON ${CMAKE_BINARY_DIR}/thrift_json)
file(MAKE_DIRECTORY ${QUARN_THRIFT_OUT} ${QUARN_THRIFT_JSON})

file(GLOB QUARN_THRIFT_IDLS CONFIGURE_DEPENDS ${QUARN_THRIFT_IDL_DIR}/*.thrift)
set(QUARN_THRIFT_SOURCES "")
set(QUARN_THRIFT_HEADERS "")
foreach(idl ${QUARN_THRIFT_IDLS})
  get_filename_component(module ${idl} NAME_WE)
  # What the compiler will write follows from the module's services and constants; a change of
  # the file reconfigures (the outputs may change with it).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${idl})
  file(STRINGS ${idl} service_lines REGEX "^[ \t]*service[ \t]+[A-Za-z_][A-Za-z0-9_]*")
  file(STRINGS ${idl} const_lines REGEX "^[ \t]*const[ \t]")
  file(STRINGS ${idl} include_lines REGEX "^[ \t]*include[ \t]+\"[^\"]+\"")

  set(headers ${QUARN_THRIFT_OUT}/${module}_types.h)
  set(sources ${QUARN_THRIFT_OUT}/${module}_types.cpp)
  if(const_lines)
    list(APPEND headers ${QUARN_THRIFT_OUT}/${module}_constants.h)
    list(APPEND sources ${QUARN_THRIFT_OUT}/${module}_constants.cpp)
  endif()
  foreach(line ${service_lines})
    string(REGEX REPLACE "^[ \t]*service[ \t]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1" service "${line}")
    list(APPEND headers ${QUARN_THRIFT_OUT}/${service}.h ${QUARN_THRIFT_OUT}/${service}_methods.h)
    list(APPEND sources ${QUARN_THRIFT_OUT}/${service}.cpp)
  endforeach()
  set(included "")
  foreach(line ${include_lines})
    string(REGEX REPLACE "^[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" name "${line}")
    list(APPEND included ${QUARN_THRIFT_IDL_DIR}/${name})
  endforeach()

  add_custom_command(
    OUTPUT ${headers} ${sources}
    COMMAND ${QUARN_THRIFT_COMPILER} --gen cpp:no_skeleton,moveable_types -I ${QUARN_THRIFT_IDL_DIR}
            -out ${QUARN_THRIFT_OUT} ${idl}
    COMMAND ${QUARN_THRIFT_COMPILER} --gen json -I ${QUARN_THRIFT_IDL_DIR} -out ${QUARN_THRIFT_JSON} ${idl}
    COMMAND ${CMAKE_COMMAND} -DJSON=${QUARN_THRIFT_JSON}/${module}.json -DOUT_DIR=${QUARN_THRIFT_OUT}
            -DMODULE=${module} -P ${CMAKE_SOURCE_DIR}/cmake/thrift_methods.cmake
    DEPENDS ${idl} ${included} ${CMAKE_SOURCE_DIR}/cmake/thrift_methods.cmake
    COMMENT "Compiling the channel definitions of ${module}.thrift"
    VERBATIM)
  list(APPEND QUARN_THRIFT_SOURCES ${sources})
  list(APPEND QUARN_THRIFT_HEADERS ${headers})
endforeach()

add_custom_target(quarn_ipc_thrift_generate DEPENDS ${QUARN_THRIFT_HEADERS} ${QUARN_THRIFT_SOURCES})
add_library(quarn_ipc_thrift STATIC ${QUARN_THRIFT_SOURCES})
add_dependencies(quarn_ipc_thrift quarn_ipc_thrift_generate)
# Generated code: compiled without the project's warnings.
target_include_directories(quarn_ipc_thrift PUBLIC ${QUARN_THRIFT_ROOT})
target_link_libraries(quarn_ipc_thrift PUBLIC PkgConfig::THRIFT)
add_dependencies(quarn_core quarn_ipc_thrift_generate)
target_link_libraries(quarn_core PUBLIC quarn_ipc_thrift)
