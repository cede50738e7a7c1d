# The layering test (ctest -R layering): reads the plan that the top
# CMakeLists.txt writes (each layer's sources, its own headers and the layers
# it links) and fails when a source includes one of our headers that belongs
# to a layer it does not link.
#   cmake -DPLAN=build/layers.cmake -P tools/check-layers.cmake
cmake_policy(VERSION 3.25)
include(${PLAN})

foreach(layer IN LISTS LAYERS)
  foreach(header IN LISTS HEADERS_${layer})
    set(OWNER_${header} ${layer})
  endforeach()
endforeach()

set(faults 0)
foreach(layer IN LISTS LAYERS)
  foreach(source IN LISTS SOURCES_${layer})
    file(STRINGS ${source} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(NOT DEFINED OWNER_${header})
        continue()  # not one of ours: a library's header, or the including folder's own
      endif()
      if(NOT OWNER_${header} IN_LIST ALLOWED_${layer})
        message(SEND_ERROR "${source}: layer ${layer} includes ${header} of layer ${OWNER_${header}}, which it does not link")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) across the layering")
endif()
list(LENGTH LAYERS count)
message(STATUS "layering holds for ${count} layers")
