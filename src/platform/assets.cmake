# The page's asset table: tools/embed_assets compresses every file of the
# page folder into a generated source of korvel_platform.
set(KORVEL_PAGE_DIR "${CMAKE_SOURCE_DIR}/ui/static" CACHE PATH "Folder of the page's built files")

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets/main.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)

file(GLOB_RECURSE KORVEL_PAGE_FILES CONFIGURE_DEPENDS ${KORVEL_PAGE_DIR}/*)
set(KORVEL_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/korvel_assets.cpp)
add_custom_command(
  OUTPUT ${KORVEL_ASSETS_CPP}
  COMMAND embed_assets ${KORVEL_PAGE_DIR} ${KORVEL_ASSETS_CPP}
  DEPENDS embed_assets ${KORVEL_PAGE_FILES}
  COMMENT "Embedding the page assets"
  VERBATIM)
target_sources(korvel_platform PRIVATE ${KORVEL_ASSETS_CPP})

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(korvel_platform PRIVATE PkgConfig::HTTPLIB)
