# murmia_embed_assets(<target> <source root>)
# Every file in a folder named "embedded" below the source root is compiled into the target as a byte array,
# reachable as `std::string_view murmia::embedded::<name>()` where <name> is the file name with every character
# outside [A-Za-z0-9] turned into "_" (accent_palette.json -> accent_palette_json). The pages embed the same files,
# so the native side and the front end never carry two copies of one text. A changed asset reconfigures.
function(murmia_embed_assets target root)
  file(GLOB_RECURSE assets CONFIGURE_DEPENDS ${root}/*)
  list(FILTER assets INCLUDE REGEX "/embedded/[^/]+$")
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded)
  file(MAKE_DIRECTORY ${out_dir})
  foreach(asset ${assets})
    # The bytes are read here, at configure time: an edited asset has to configure the build again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${asset})
    get_filename_component(file_name ${asset} NAME)
    string(MAKE_C_IDENTIFIER ${file_name} symbol)
    file(READ ${asset} hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR byte_count "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(REGEX REPLACE "(([^,]*,){32})" "\\1\n" bytes "${bytes}")
    string(CONCAT source "// Generated from ${file_name}; do not edit.\n#include <string_view>\n"
               "namespace murmia::embedded {\nnamespace {\n"
               "constexpr char ${symbol}_bytes[${byte_count} + 1] = {\n${bytes}0};\n}\n"
               "std::string_view ${symbol}() { return std::string_view(${symbol}_bytes, ${byte_count}); }\n}\n")
    file(WRITE ${out_dir}/${symbol}.cpp.new "${source}")
    configure_file(${out_dir}/${symbol}.cpp.new ${out_dir}/${symbol}.cpp COPYONLY)
    target_sources(${target} PRIVATE ${out_dir}/${symbol}.cpp)
    set_source_files_properties(${out_dir}/${symbol}.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    # Each file is a byte array (its own name) and one accessor: compiled together, in one start of the compiler,
    # and without the precompiled header, as none of them wants it.
    if(MURMIA_UNITY_BUILD)
      set_source_files_properties(${out_dir}/${symbol}.cpp PROPERTIES UNITY_GROUP embedded_assets)
    endif()
  endforeach()
endfunction()
