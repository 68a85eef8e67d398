# Helper programs for the client tests: either end of the socket protocol, signed ad hoc like
# `sentrel` itself, a differently built variant signed the same way (another hash), and the
# unsigned build. Included after signing.cmake, whose functions it uses.
if(NOT COMMAND sentrel_signed_copy)
  message(FATAL_ERROR "socket_fixtures.cmake needs signing.cmake's functions")
endif()
sentrel_fixture_program(sentrel_fixture_frame_peer frame-peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/frame_peer.cpp)
target_link_libraries(sentrel_fixture_frame_peer PRIVATE sentrel_core)
sentrel_fixture_program(sentrel_fixture_frame_peer_variant frame-peer-variant
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/frame_peer.cpp)
target_link_libraries(sentrel_fixture_frame_peer_variant PRIVATE sentrel_core)
target_compile_definitions(sentrel_fixture_frame_peer_variant PRIVATE FRAME_PEER_VARIANT="frame-peer-variant")
sentrel_signed_copy(sentrel_fixture_frame_peer ${SENTREL_FIXTURE_DIR}/peer/frame-peer
  TEAM adhoc KEY ${SENTREL_ADHOC_KEY})
sentrel_signed_copy(sentrel_fixture_frame_peer_variant ${SENTREL_FIXTURE_DIR}/peer/frame-peer-variant
  TEAM adhoc KEY ${SENTREL_ADHOC_KEY})
add_custom_target(sentrel_socket_fixtures ALL DEPENDS
  ${SENTREL_FIXTURE_DIR}/peer/frame-peer ${SENTREL_FIXTURE_DIR}/peer/frame-peer-variant)
