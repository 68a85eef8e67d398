# The README's real-use section, followed with its own commands in a private mount namespace
# (needs root, as every test does; needs the whole build, which ctest runs after).
add_test(NAME readme_real_use COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/readme_real_use.sh ${PROJECT_BINARY_DIR})
set_tests_properties(readme_real_use PROPERTIES TIMEOUT 600)
