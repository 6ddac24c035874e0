# Writes <Service>_methods.h for every service of one compiled channel definition, from the Thrift
# compiler's JSON description of it: the names of the service's methods, each with whether it is
# oneway. Called by thrift.cmake: cmake -DJSON=<m>.json -DOUT_DIR=<dir> -DMODULE=<m> -P thrift_methods.cmake
file(READ ${JSON} description)
string(JSON namespace ERROR_VARIABLE no_namespace GET "${description}" namespaces cpp)
if(no_namespace)
  message(FATAL_ERROR "${MODULE}.thrift declares no C++ namespace")
endif()
string(REPLACE "." "::" namespace "${namespace}")
string(JSON service_count LENGTH "${description}" services)
if(service_count EQUAL 0)
  return()
endif()
math(EXPR last_service "${service_count} - 1")
foreach(s RANGE ${last_service})
  string(JSON service GET "${description}" services ${s} name)
  string(JSON function_count LENGTH "${description}" services ${s} functions)
  set(entries "")
  if(function_count GREATER 0)
    math(EXPR last_function "${function_count} - 1")
    foreach(f RANGE ${last_function})
      string(JSON name GET "${description}" services ${s} functions ${f} name)
      string(JSON oneway GET "${description}" services ${s} functions ${f} oneway)
      if(oneway)
        set(oneway "true")
      else()
        set(oneway "false")
      endif()
      string(APPEND entries "    {\"${name}\", ${oneway}},\n")
    endforeach()
  endif()
  set(text "// Generated from ${MODULE}.thrift: the methods of ${service}, in declaration order.
#pragma once

#include <array>

#include \"ipc/channel_method.h\"

namespace ${namespace} {

inline constexpr std::array<::quarn::ipc::ChannelMethod, ${function_count}> ${service}_methods{{
${entries}}};

}  // namespace ${namespace}
")
  file(WRITE ${OUT_DIR}/${service}_methods.h "${text}")
endforeach()
