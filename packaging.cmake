# Packages: `cpack --preset default` (or `cpack` in a build folder) makes a .deb and a .tar.gz.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "paytools developers")
set(CPACK_PACKAGE_CONTACT "paytools developers <paytools@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "paycalc asks for a weekly pay amount and prints the annual amount (52 weeks) with two
decimals; themecue prints a fixed two-line notice; greeter prints a fixed greeting.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_GENERATOR DEB TGZ)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack fills in the architecture from dpkg; a dynamic build also needs its libraries listed.
if(NOT PAYTOOLS_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
