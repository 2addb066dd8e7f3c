# Writes the rpm spec from packaging/paytools.spec.in and what the Debian packaging already
# says: the version and %changelog from debian/changelog, the summary, description, homepage
# and maintainer from debian/control.
#   cmake -DOUTPUT=paytools.spec -P packaging/rpm-spec.cmake
cmake_minimum_required(VERSION 3.25)
set(here ${CMAKE_CURRENT_LIST_DIR})

file(STRINGS ${here}/debian/control control)
set(description "")
foreach(line IN LISTS control)
    if(line MATCHES "^Maintainer: (.*)")
        set(PACKAGER ${CMAKE_MATCH_1})
    elseif(line MATCHES "^Homepage: (.*)")
        set(URL ${CMAKE_MATCH_1})
    elseif(line MATCHES "^Description: (.*)")
        set(SUMMARY ${CMAKE_MATCH_1})
    elseif(SUMMARY AND line MATCHES "^ (.*)")
        string(APPEND description "${CMAKE_MATCH_1}\n")
    endif()
endforeach()
string(STRIP "${description}" DESCRIPTION)

include(${here}/../cmake/PaytoolsChangelog.cmake)
paytools_changelog(${here}/debian/changelog)
set(VERSION ${PAYTOOLS_VERSION})
set(CHANGELOG "${PAYTOOLS_RPM_CHANGELOG}")

foreach(field PACKAGER URL SUMMARY DESCRIPTION VERSION CHANGELOG)
    if(NOT ${field})
        message(FATAL_ERROR "rpm-spec.cmake: the Debian packaging gives no ${field}")
    endif()
endforeach()
configure_file(${here}/paytools.spec.in ${OUTPUT} @ONLY)
