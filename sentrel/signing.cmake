# Code identity at build time: the build makes its own ad-hoc key, signs `sentrel` right after
# it is linked, and builds the signed and unsigned helper programs the tests run. Nothing
# touches a signed file afterwards: the executables carry no RPATH to rewrite, and the install
# rule copies bytes (install(PROGRAMS) never strips).

set(SENTREL_FIXTURE_DIR ${PROJECT_BINARY_DIR}/test-fixtures)
set(SENTREL_KEY_DIR ${PROJECT_BINARY_DIR}/signing-keys)
set(SENTREL_ADHOC_KEY ${SENTREL_KEY_DIR}/adhoc.key)
file(MAKE_DIRECTORY ${SENTREL_KEY_DIR} ${SENTREL_FIXTURE_DIR}/keys ${SENTREL_FIXTURE_DIR}/op
     ${SENTREL_FIXTURE_DIR}/peer ${SENTREL_FIXTURE_DIR}/unsigned)

# A key pair file is made once, when it is missing; every signature that uses it depends on it.
# The build also makes it anew when the command that makes it changes (the tool moved, say), so
# an old key is removed first: the tool itself never writes over a key.
function(sentrel_signing_key keyfile)
  add_custom_command(OUTPUT ${keyfile}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${keyfile}
    COMMAND sentrel_sign keygen ${keyfile}
    COMMENT "Making signing key ${keyfile}"
    VERBATIM)
endfunction()

# sentrel_signed_copy(<target> <output> TEAM <team> KEY <keyfile>): OUTPUT is the target's
# file signed for TEAM with KEY; the target's own file stays unsigned.
function(sentrel_signed_copy target output)
  cmake_parse_arguments(PARSE_ARGV 2 SIGN "" "TEAM;KEY" "")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${output}
    COMMAND sentrel_sign sign ${SIGN_KEY} ${SIGN_TEAM} $<TARGET_FILE:${target}> ${output}
    DEPENDS ${target} ${SIGN_KEY} sentrel_sign
    COMMENT "Signing ${output} for ${SIGN_TEAM}"
    VERBATIM)
endfunction()

# sentrel_damaged_copy(<signed> <output>): a copy of a signed file with one code byte changed.
function(sentrel_damaged_copy signed output)
  add_custom_command(OUTPUT ${output}
    COMMAND sentrel_sign damage ${signed} ${output}
    DEPENDS ${signed} sentrel_sign
    VERBATIM)
endfunction()

# A helper program the tests run; its own file (in test-fixtures/unsigned) is never signed.
function(sentrel_fixture_program target output_name)
  add_executable(${target} ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output_name}
    RUNTIME_OUTPUT_DIRECTORY ${SENTREL_FIXTURE_DIR}/unsigned
    SKIP_BUILD_RPATH ON)
endfunction()

# sentrel_peer_fixture(<target> <output_name> <source> VARIANT <definition> SIGNED <name>): a
# helper program linked with sentrel_daemon and a variant of it built with <definition>, so that
# its hash differs; both signed ad hoc like `sentrel` as peer/<name> and peer/<name>-variant,
# their own files unsigned/<output_name> and unsigned/<output_name>-variant.
function(sentrel_peer_fixture target output_name source)
  cmake_parse_arguments(PARSE_ARGV 3 PEER "" "VARIANT;SIGNED" "")
  sentrel_fixture_program(${target} ${output_name} ${source})
  sentrel_fixture_program(${target}_variant ${output_name}-variant ${source})
  target_compile_definitions(${target}_variant PRIVATE ${PEER_VARIANT})
  foreach(built ${target} ${target}_variant)
    target_link_libraries(${built} PRIVATE sentrel_daemon)
  endforeach()
  sentrel_signed_copy(${target} ${SENTREL_FIXTURE_DIR}/peer/${PEER_SIGNED}
    TEAM adhoc KEY ${SENTREL_ADHOC_KEY})
  sentrel_signed_copy(${target}_variant ${SENTREL_FIXTURE_DIR}/peer/${PEER_SIGNED}-variant
    TEAM adhoc KEY ${SENTREL_ADHOC_KEY})
endfunction()

sentrel_signing_key(${SENTREL_ADHOC_KEY})
add_custom_target(sentrel_signing_keys DEPENDS ${SENTREL_ADHOC_KEY})

# sentrel_sign_in_place(<target>): after each link, the target's debug information moves to
# <file>.debug beside it (found through the .gnu_debuglink section the stripped file keeps),
# and then the stripped file is signed ad hoc in place. Every peer reads the whole signed image
# on every request, so the image carries nothing a running program does not need. Callable from
# any directory once this file is included.
function(sentrel_sign_in_place target)
  set(key ${PROJECT_BINARY_DIR}/signing-keys/adhoc.key)
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${key})
  add_dependencies(${target} sentrel_sign sentrel_signing_keys)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    COMMAND sentrel_sign sign ${key} adhoc $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>
    COMMENT "Splitting off the debug information of ${target} and signing it ad hoc"
    VERBATIM)
endfunction()

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy is needed to split the debug information off the signed programs")
endif()
sentrel_sign_in_place(sentrel)
install(PROGRAMS $<TARGET_FILE:sentrel> DESTINATION bin COMPONENT sentrel)

# Test fixtures (paths documented in sentrel/tests/support/signed_fixtures.h).
set(fixture_keys ${SENTREL_FIXTURE_DIR}/keys/anchor.key ${SENTREL_FIXTURE_DIR}/keys/untrusted.key)
foreach(key ${fixture_keys})
  sentrel_signing_key(${key})
endforeach()

sentrel_fixture_program(sentrel_fixture_fake_op fake-op ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/fake_op.cpp)
target_link_libraries(sentrel_fixture_fake_op PRIVATE nlohmann_json::nlohmann_json)
sentrel_signed_copy(sentrel_fixture_fake_op ${SENTREL_FIXTURE_DIR}/op/signed
  TEAM 2BUA8C4S2C KEY ${SENTREL_FIXTURE_DIR}/keys/anchor.key)
sentrel_signed_copy(sentrel_fixture_fake_op ${SENTREL_FIXTURE_DIR}/op/other-team
  TEAM OTHERTEAM1 KEY ${SENTREL_FIXTURE_DIR}/keys/anchor.key)
sentrel_signed_copy(sentrel_fixture_fake_op ${SENTREL_FIXTURE_DIR}/op/untrusted-key
  TEAM 2BUA8C4S2C KEY ${SENTREL_FIXTURE_DIR}/keys/untrusted.key)
sentrel_damaged_copy(${SENTREL_FIXTURE_DIR}/op/signed ${SENTREL_FIXTURE_DIR}/op/tampered)

sentrel_peer_fixture(sentrel_fixture_peer_probe peer-probe ${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures/peer_probe.cpp
  VARIANT PEER_PROBE_VARIANT="variant" SIGNED probe)
sentrel_damaged_copy(${SENTREL_FIXTURE_DIR}/peer/probe ${SENTREL_FIXTURE_DIR}/peer/probe-tampered)

add_custom_target(sentrel_test_fixtures ALL DEPENDS
  ${fixture_keys}
  ${SENTREL_FIXTURE_DIR}/op/signed ${SENTREL_FIXTURE_DIR}/op/other-team
  ${SENTREL_FIXTURE_DIR}/op/untrusted-key ${SENTREL_FIXTURE_DIR}/op/tampered
  ${SENTREL_FIXTURE_DIR}/peer/probe ${SENTREL_FIXTURE_DIR}/peer/probe-variant
  ${SENTREL_FIXTURE_DIR}/peer/probe-tampered)
