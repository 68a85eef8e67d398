# embed_assets: compresses files with brotli and writes a C++ source that defines a function
# returning them as installer::PageAssets, with the SHA-256 policy hash of one script.
#
#   embed_page_assets(OUTPUT <file.cpp> FUNCTION <name> [SCRIPT_HASH_KEY <key>]
#                     ASSETS "<key>=<file>" ...)
#
# Only the installer embeds pages: a build that leaves it out for want of its packages
# (BUILD_INSTALLER=AUTO) may lack brotli too, and then has no embed_assets.
pkg_check_modules(EMBED_ASSETS_BROTLI QUIET IMPORTED_TARGET libbrotlienc)
if(EMBED_ASSETS_BROTLI_FOUND)
  add_executable(embed_assets ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
  target_link_libraries(embed_assets PRIVATE PkgConfig::EMBED_ASSETS_BROTLI OpenSSL::Crypto)
elseif(NOT BUILD_INSTALLER STREQUAL "AUTO")
  message(FATAL_ERROR "The installer's page embedding needs libbrotlienc (libbrotli-dev): run tools/install-deps.sh.")
endif()

function(embed_page_assets)
  cmake_parse_arguments(ARG "" "OUTPUT;FUNCTION;SCRIPT_HASH_KEY" "ASSETS" ${ARGN})
  if(NOT ARG_OUTPUT OR NOT ARG_FUNCTION OR NOT ARG_ASSETS)
    message(FATAL_ERROR "embed_page_assets needs OUTPUT, FUNCTION and ASSETS")
  endif()
  set(arguments --output ${ARG_OUTPUT} --function ${ARG_FUNCTION})
  if(ARG_SCRIPT_HASH_KEY)
    list(APPEND arguments --script-hash ${ARG_SCRIPT_HASH_KEY})
  endif()
  set(inputs)
  foreach(pair ${ARG_ASSETS})
    string(FIND "${pair}" "=" split)
    if(split LESS 1)
      message(FATAL_ERROR "embed_page_assets: '${pair}' is not <key>=<file>")
    endif()
    math(EXPR file_start "${split} + 1")
    string(SUBSTRING "${pair}" ${file_start} -1 file)
    list(APPEND inputs ${file})
    list(APPEND arguments --asset ${pair})
  endforeach()
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND embed_assets ${arguments}
    DEPENDS embed_assets ${inputs}
    COMMENT "Embedding page assets into ${ARG_OUTPUT}"
    VERBATIM)
endfunction()
