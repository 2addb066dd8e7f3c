# Read by cpack before it makes each package. Every time stamp in a package is
# SOURCE_DATE_EPOCH; when the packager gives none, it is the time recorded in a source tarball
# (packaging/source-date) or, in a git checkout, the last commit's time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    file(STRINGS ${CPACK_PAYTOOLS_SOURCE_DIR}/packaging/source-date epoch LIMIT_COUNT 1)
    if(NOT epoch MATCHES "^[0-9]+$")
        execute_process(
            COMMAND git -C ${CPACK_PAYTOOLS_SOURCE_DIR} log -1 --format=%ct
            OUTPUT_VARIABLE epoch
            OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE failed)
        if(failed OR NOT epoch MATCHES "^[0-9]+$")
            message(FATAL_ERROR "No source date: set SOURCE_DATE_EPOCH, or package from a git "
                                "checkout or an unpacked source tarball")
        endif()
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
