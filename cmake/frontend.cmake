# The front end (frontend/, Vite) is built into the build tree, and asset_table_gen (tools/) turns its output into
# the program's embedded asset table (Brotli streams, path table, script hashes). The page bridge script is
# embedded the same way. Beside the Vite build, which only strips the types, `tsc --noEmit` checks them: a type
# error fails the build. Without node the front end is skipped and the table is empty: the program then serves no
# pages.
set(MURMIA_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(MURMIA_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist)
set(murmia_generated_dir ${CMAKE_BINARY_DIR}/src/generated)

find_program(MURMIA_NODE node)
set(murmia_dist_args)
set(murmia_dist_depends)
if(MURMIA_NODE)
  if(NOT EXISTS ${MURMIA_FRONTEND_DIR}/node_modules/vite/bin/vite.js)
    message(FATAL_ERROR "murmia: the front end's packages are missing (frontend/node_modules): run scripts/install-deps")
  endif()
  file(GLOB_RECURSE murmia_frontend_sources CONFIGURE_DEPENDS
    ${MURMIA_FRONTEND_DIR}/src/*.ts ${MURMIA_FRONTEND_DIR}/src/*.tsx ${MURMIA_FRONTEND_DIR}/src/*.css
    ${MURMIA_FRONTEND_DIR}/public/*)
  # The documents the native side embeds too; the front end imports them as they are.
  set(murmia_shared_documents
    ${CMAKE_SOURCE_DIR}/src/app/locale/embedded/ui_text_en.json ${CMAKE_SOURCE_DIR}/src/app/locale/embedded/ui_text_ru.json
    ${CMAKE_SOURCE_DIR}/src/app/locale/embedded/error_translation_keys.json
    ${CMAKE_SOURCE_DIR}/src/theme_tokens/embedded/accent_palette.json ${CMAKE_SOURCE_DIR}/src/theme_tokens/embedded/theme.css)
  set(murmia_dist_stamp ${CMAKE_BINARY_DIR}/frontend/dist.stamp)
  add_custom_command(
    OUTPUT ${murmia_dist_stamp}
    COMMAND ${MURMIA_NODE} ${MURMIA_FRONTEND_DIR}/node_modules/vite/bin/vite.js build --logLevel warn
            --outDir ${MURMIA_FRONTEND_DIST} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${murmia_dist_stamp}
    WORKING_DIRECTORY ${MURMIA_FRONTEND_DIR}
    DEPENDS ${murmia_frontend_sources} ${MURMIA_FRONTEND_DIR}/index.html ${MURMIA_FRONTEND_DIR}/overlay.html
            ${MURMIA_FRONTEND_DIR}/vite.config.ts ${MURMIA_FRONTEND_DIR}/package-lock.json ${murmia_shared_documents}
    COMMENT "Building the front end"
    VERBATIM)
  set(murmia_typecheck_stamp ${CMAKE_BINARY_DIR}/frontend/typecheck.stamp)
  add_custom_command(
    OUTPUT ${murmia_typecheck_stamp}
    COMMAND ${MURMIA_NODE} ${MURMIA_FRONTEND_DIR}/node_modules/typescript/bin/tsc --noEmit
            --project ${MURMIA_FRONTEND_DIR}/tsconfig.json
    COMMAND ${CMAKE_COMMAND} -E touch ${murmia_typecheck_stamp}
    WORKING_DIRECTORY ${MURMIA_FRONTEND_DIR}
    DEPENDS ${murmia_frontend_sources} ${MURMIA_FRONTEND_DIR}/tsconfig.json ${MURMIA_FRONTEND_DIR}/package-lock.json
            ${murmia_shared_documents}
    COMMENT "Checking the front end's types"
    VERBATIM)
  # Part of every build, but nothing waits for it.
  add_custom_target(murmia_frontend_typecheck ALL DEPENDS ${murmia_typecheck_stamp})
  set(murmia_dist_args --dist ${MURMIA_FRONTEND_DIST})
  set(murmia_dist_depends ${murmia_dist_stamp})
else()
  message(WARNING "murmia: node was not found, so the front end is not built and the program embeds no pages "
                  "(run scripts/install-deps)")
endif()

set(murmia_assets_cpp ${murmia_generated_dir}/ui_config/embedded_assets_data.cpp)
set(murmia_icon_png ${CMAKE_SOURCE_DIR}/src/ui_config/icons/murmia-256.png)
add_custom_command(
  OUTPUT ${murmia_assets_cpp}
  COMMAND murmia_asset_table_gen assets ${murmia_dist_args} --icon ${murmia_icon_png} --out ${murmia_assets_cpp}
  DEPENDS murmia_asset_table_gen ${murmia_dist_depends} ${murmia_icon_png}
  COMMENT "Generating the embedded asset table"
  VERBATIM)

set(murmia_bridge_cpp ${murmia_generated_dir}/platform/bridge_script.cpp)
add_custom_command(
  OUTPUT ${murmia_bridge_cpp}
  COMMAND murmia_asset_table_gen text murmia::platform bridge_script ${CMAKE_SOURCE_DIR}/src/platform/bridge.js
          ${murmia_bridge_cpp}
  DEPENDS murmia_asset_table_gen ${CMAKE_SOURCE_DIR}/src/platform/bridge.js
  COMMENT "Embedding the page bridge script"
  VERBATIM)

# The commands live in this directory, murmia_core in src/: a target here runs them before murmia_core compiles.
add_custom_target(murmia_generated_sources DEPENDS ${murmia_assets_cpp} ${murmia_bridge_cpp})
target_sources(murmia_core PRIVATE ${murmia_assets_cpp} ${murmia_bridge_cpp})
add_dependencies(murmia_core murmia_generated_sources)
# Source properties belong to a directory: they are set where murmia_core is defined, or they would not apply.
set_source_files_properties(${murmia_assets_cpp} ${murmia_bridge_cpp} TARGET_DIRECTORY murmia_core
                            PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

