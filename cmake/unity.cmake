# Unity builds: the files of a target are compiled a few at a time as one translation unit, so the headers they
# share (the room's fixtures, nlohmann/json, the standard library) are parsed, and their templates instantiated,
# once per batch instead of once per file. The files of a batch share one anonymous namespace, so two files of a
# program never define file-local helpers of the same name: a helper they both need lives in their fixture header.
# MURMIA_UNITY_BUILD=OFF builds file by file (a quicker rebuild after editing one file of a large program).
option(MURMIA_UNITY_BUILD "murmia: compile the files of a target in batches (unity build)" ON)

# murmia_unity_build(<target> <batch size>)
function(murmia_unity_build target batch)
  if(MURMIA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()
