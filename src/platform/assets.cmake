# The page's asset table: the page in ui/ is built with Vite into the build
# folder, and tools/embed_assets compresses every file of that output into a
# generated source of korvel_platform. KORVEL_PAGE_DIR may name a folder of
# already built files instead.
set(KORVEL_PAGE_DIR "" CACHE PATH "Folder of the page's built files (empty: build ui/ with Vite)")
if(KORVEL_PAGE_DIR STREQUAL "${CMAKE_SOURCE_DIR}/ui/static")
  # The folder of an earlier, hand-written page.
  set(KORVEL_PAGE_DIR "" CACHE PATH "Folder of the page's built files (empty: build ui/ with Vite)" FORCE)
endif()

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets/main.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

if(KORVEL_PAGE_DIR)
  set(korvel_page_out ${KORVEL_PAGE_DIR})
  file(GLOB_RECURSE korvel_page_built CONFIGURE_DEPENDS ${KORVEL_PAGE_DIR}/*)
else()
  find_program(KORVEL_NPM npm REQUIRED)
  set(korvel_ui ${CMAKE_SOURCE_DIR}/ui)
  set(korvel_page_out ${CMAKE_BINARY_DIR}/page-dist)
  # Page sources, without node_modules (globbing it would slow every build).
  file(GLOB korvel_page_sources CONFIGURE_DEPENDS
    ${korvel_ui}/*.ts ${korvel_ui}/*.tsx ${korvel_ui}/*.html ${korvel_ui}/*.json)
  foreach(dir platform state shell folders grid ingest metadata filters export public properties presets columns menu appFlows jobs dialogs loupe keys)
    file(GLOB_RECURSE more CONFIGURE_DEPENDS ${korvel_ui}/${dir}/*)
    list(APPEND korvel_page_sources ${more})
  endforeach()
  set(korvel_page_built ${korvel_page_out}/index.html)
  add_custom_command(
    OUTPUT ${korvel_page_built}
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/page-deps.sh
    COMMAND ${CMAKE_COMMAND} -E env KORVEL_PAGE_OUT=${korvel_page_out} VITE_CONFIG_NATIVE_IGNORE_WARNING=true
            ${KORVEL_NPM} --prefix ${korvel_ui} run --silent build -- --logLevel warn
    DEPENDS ${korvel_page_sources}
    WORKING_DIRECTORY ${korvel_ui}
    COMMENT "Building the page with Vite"
    VERBATIM)
endif()
set(KORVEL_PAGE_OUT ${korvel_page_out} CACHE INTERNAL "The page's built files")

set(KORVEL_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/korvel_assets.cpp)
add_custom_command(
  OUTPUT ${KORVEL_ASSETS_CPP}
  COMMAND embed_assets ${korvel_page_out} ${KORVEL_ASSETS_CPP}
  DEPENDS embed_assets ${korvel_page_built}
  COMMENT "Embedding the page assets"
  VERBATIM)
target_sources(korvel_platform PRIVATE ${KORVEL_ASSETS_CPP})

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(korvel_platform PRIVATE PkgConfig::HTTPLIB)
