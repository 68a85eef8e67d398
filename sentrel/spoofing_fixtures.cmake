# Helper code for the routes by which a same-user process could pass for the signed program
# from a namespace of its own: exe-swap, whose code lives in a shared library beside it so that
# it can unmap its own executable, and a library for a private /etc/ld.so.preload. Neither is
# signed. Both bind every symbol at load time: a lazy lookup would read the executable's own
# symbol table after it is gone.
add_library(sentrel_fixture_exe_swap_code SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/exe_swap.cpp)
set_target_properties(sentrel_fixture_exe_swap_code PROPERTIES
  OUTPUT_NAME exe-swap
  LIBRARY_OUTPUT_DIRECTORY ${SENTREL_FIXTURE_DIR}/unsigned)
target_link_options(sentrel_fixture_exe_swap_code PRIVATE -Wl,-z,now)

add_executable(sentrel_fixture_exe_swap ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/exe_swap_main.cpp)
set_target_properties(sentrel_fixture_exe_swap PROPERTIES
  OUTPUT_NAME exe-swap
  RUNTIME_OUTPUT_DIRECTORY ${SENTREL_FIXTURE_DIR}/unsigned
  BUILD_RPATH "$ORIGIN")
target_link_libraries(sentrel_fixture_exe_swap PRIVATE sentrel_fixture_exe_swap_code)
target_link_options(sentrel_fixture_exe_swap PRIVATE -Wl,-z,now)

add_library(sentrel_fixture_preload_marker SHARED ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/preload_marker.cpp)
set_target_properties(sentrel_fixture_preload_marker PROPERTIES
  OUTPUT_NAME preload-marker
  LIBRARY_OUTPUT_DIRECTORY ${SENTREL_FIXTURE_DIR}/unsigned)
target_link_options(sentrel_fixture_preload_marker PRIVATE -Wl,-z,now)
