# The Windows build's share of src/ (included by src/CMakeLists.txt, which has globbed every .cpp into
# murmia_core_sources and then left out the backend not chosen). It builds the rooms below the platform backends,
# the platform face and the Win32 backend.
# Face files that serve rooms or services the Windows build does not have yet.
set(murmia_windows_left_out_platform_files)

set(src ${CMAKE_CURRENT_SOURCE_DIR})
set(kept)
foreach(file ${murmia_core_sources})
  file(RELATIVE_PATH rel ${src} ${file})
  get_filename_component(dir ${rel} DIRECTORY)
  get_filename_component(stem ${rel} NAME_WE)
  if(dir STREQUAL "platform/win32")
    list(APPEND kept ${file})
  elseif(dir STREQUAL "platform")
    if(NOT stem IN_LIST murmia_windows_left_out_platform_files)
      list(APPEND kept ${file})
    endif()
  else()
    # A file of a room's folder, of its `detail` folder or of a part its row names (`audio/resample`).
    foreach(room ${MURMIA_WINDOWS_ROOMS})
      if(dir STREQUAL room OR dir MATCHES "^${room}/")
        list(APPEND kept ${file})
        break()
      endif()
    endforeach()
  endif()
endforeach()
set(murmia_core_sources ${kept})
