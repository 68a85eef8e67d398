# The signing tool: built from the code-signature layer's own source, so that what it writes is
# exactly what the programs check.
add_executable(sentrel_sign
  ${CMAKE_CURRENT_SOURCE_DIR}/sign/sentrel_sign.cpp
  ${PROJECT_SOURCE_DIR}/sentrel/platform/code_signature.cpp)
target_include_directories(sentrel_sign PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sentrel_sign PRIVATE OpenSSL::Crypto)
