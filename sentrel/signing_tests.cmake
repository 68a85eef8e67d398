# The daemon-loop tests fork a daemon from their own program and talk to it as its client; the
# daemon admits only its own code, so the test program is signed ad hoc like `sentrel`, once the
# test loop of this directory has made its target.
if(NOT COMMAND sentrel_sign_in_place)
  message(FATAL_ERROR "signing_tests.cmake needs signing.cmake's functions")
endif()
cmake_language(DEFER CALL sentrel_sign_in_place daemon_loop_test)
