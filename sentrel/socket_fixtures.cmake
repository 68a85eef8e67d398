# Helper programs for the client tests: either end of the socket protocol, signed ad hoc like
# `sentrel` itself, a differently built variant signed the same way (another hash), and the
# unsigned build. Included after signing.cmake, whose function makes them.
if(NOT COMMAND sentrel_peer_fixture)
  message(FATAL_ERROR "socket_fixtures.cmake needs signing.cmake's functions")
endif()
sentrel_peer_fixture(sentrel_fixture_frame_peer frame-peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/frame_peer.cpp
  VARIANT FRAME_PEER_VARIANT="frame-peer-variant" SIGNED frame-peer)
add_custom_target(sentrel_socket_fixtures ALL DEPENDS
  ${SENTREL_FIXTURE_DIR}/peer/frame-peer ${SENTREL_FIXTURE_DIR}/peer/frame-peer-variant)
