# The test key in tests/unit/update/TestKey.h signs the tests' archives; its private half is in the
# repository, so a program that trusts it installs whatever anyone signs with it. A build that is
# not for debugging and is configured with it says so, loudly.
set(corvandel_test_key_header "${CMAKE_CURRENT_LIST_DIR}/../tests/unit/update/TestKey.h")

function(corvandel_check_update_key key build_type)
  file(STRINGS "${corvandel_test_key_header}" line REGEX "kTestUpdatePublicKey = \"")
  string(REGEX REPLACE ".*kTestUpdatePublicKey = \"([^\"]*)\".*" "\\1" test_key "${line}")
  string(STRIP "${key}" key)
  if(test_key STREQUAL "" OR NOT key STREQUAL test_key OR build_type STREQUAL "Debug")
    return()
  endif()
  message(WARNING
    "  ************************************************************************************\n"
    "  CORVANDEL_UPDATE_PUBLIC_KEY is the repository's TEST key (tests/unit/update/TestKey.h).\n"
    "  Its private half is public: this ${build_type} build of Corvandel would install any\n"
    "  update that anyone signs with it. Never give this build to anybody; configure the\n"
    "  public half of your own release key instead.\n"
    "  ************************************************************************************")
endfunction()
