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

# murmia_unity_groups(<target> <root> <cap> <source>...)
# Puts each source under <root> into a named unity batch of the files in its folder (a room's files share the
# room's headers), splitting a folder of more than <cap> files into even batches in path order, so that no batch
# grows into the build's longest compile. A folder's files outside any batch, and files outside <root>, compile
# one by one. Sets MURMIA_UNITY_GROUPS (the batch names) in the caller; does nothing when unity builds are off.
function(murmia_unity_groups target root cap)
  set(groups)
  if(NOT MURMIA_UNITY_BUILD)
    set(MURMIA_UNITY_GROUPS "" PARENT_SCOPE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(folders)
  foreach(file ${ARGN})
    file(RELATIVE_PATH rel ${root} ${file})
    if(rel MATCHES "^\\.\\./")
      continue()
    endif()
    get_filename_component(folder ${rel} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(key STREQUAL "")
      set(key top)
    endif()
    if(NOT key IN_LIST folders)
      list(APPEND folders ${key})
      set(files_${key})
    endif()
    list(APPEND files_${key} ${file})
  endforeach()
  foreach(key ${folders})
    list(SORT files_${key})
    list(LENGTH files_${key} count)
    if(count LESS 2)
      continue()
    endif()
    math(EXPR batches "(${count} + ${cap} - 1) / ${cap}")
    set(index 0)
    foreach(batch RANGE 1 ${batches})
      # Even batches: the first <count mod batches> take one file more.
      math(EXPR end "${count} * ${batch} / ${batches}")
      set(members)
      while(index LESS end)
        list(GET files_${key} ${index} file)
        list(APPEND members ${file})
        math(EXPR index "${index} + 1")
      endwhile()
      set(group ${key})
      if(batches GREATER 1)
        set(group ${key}_${batch})
      endif()
      set_source_files_properties(${members} PROPERTIES UNITY_GROUP ${group})
      list(APPEND groups ${group})
      set(MURMIA_UNITY_MEMBERS_${group} ${members} PARENT_SCOPE)
    endforeach()
  endforeach()
  set(MURMIA_UNITY_GROUPS ${groups} PARENT_SCOPE)
endfunction()

# murmia_unity_skip_precompiled_header(<target> <group>)
# A batch's file takes the target's precompiled header whatever its members say. CMake reads the properties of the
# batch file it writes (CMakeFiles/<target>.dir/Unity/unity_<group>_cxx.cxx) when they are set before it is
# generated, so a batch none of whose files needs the header skips it this way.
function(murmia_unity_skip_precompiled_header target group)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set_source_files_properties(${binary_dir}/CMakeFiles/${target}.dir/Unity/unity_${group}_cxx.cxx
                              TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
