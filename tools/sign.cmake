# The signing tool, sentrel-sign: built from the code-signature layer's own source, so that what
# it writes is exactly what the programs check, and the platform's stream writer, which reports
# a write that failed instead of ending by SIGPIPE. The build signs with it, and it is installed
# beside `sentrel`, since a user signs `op` with it.
add_executable(sentrel_sign
  ${CMAKE_CURRENT_SOURCE_DIR}/sign/sentrel_sign.cpp
  ${PROJECT_SOURCE_DIR}/sentrel/platform/code_signature.cpp
  ${PROJECT_SOURCE_DIR}/sentrel/platform/stream_write.cpp)
target_include_directories(sentrel_sign PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sentrel_sign PRIVATE OpenSSL::Crypto)
set_target_properties(sentrel_sign PROPERTIES OUTPUT_NAME sentrel-sign)
install(PROGRAMS $<TARGET_FILE:sentrel_sign> DESTINATION bin COMPONENT sentrel)
