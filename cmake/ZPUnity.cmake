# Unity builds: the sources of each target are compiled in batches, one
# translation unit a batch, so that the heavy headers every file of a target
# includes (the standard library, the test framework, GLib and GTK, Asio,
# protobuf) are parsed once a batch rather than once a file. It is most of what
# the test run spends on three build trees.
#
# A file whose own file-scope names would clash with a neighbour's in one
# translation unit is compiled on its own: zp_unity_exclude(<file>...).
option(ZP_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(ZP_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")

if(ZP_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ZP_UNITY_BATCH_SIZE})
endif()

# zp_unity_exclude(<source>...): relative to the calling folder.
function(zp_unity_exclude)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
