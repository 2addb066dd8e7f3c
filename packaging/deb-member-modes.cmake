# Run by cpack after it has written the packages. CPack stores each member of a .deb (an ar
# archive) with the mode its temporary file got from the packager's umask, where dpkg-deb
# always stores 0644. Rewrite each member header's mode field (8 bytes at offset 40 of the
# 60-byte header; the archive starts with the 8-byte "!<arch>\n") in place.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    file(SIZE "${package}" packageSize)
    set(header 8)
    while(header LESS packageSize)
        math(EXPR modeOffset "${header} + 40")
        math(EXPR sizeOffset "${header} + 48")
        execute_process(
            COMMAND sh -c "printf '100644  ' | dd of=\"$0\" bs=1 seek=\"$1\" conv=notrunc status=none"
                "${package}" ${modeOffset}
            COMMAND_ERROR_IS_FATAL ANY)
        file(READ "${package}" memberSize OFFSET ${sizeOffset} LIMIT 10)
        string(STRIP "${memberSize}" memberSize)
        # Members start at even offsets.
        math(EXPR header "${header} + 60 + ${memberSize} + ${memberSize} % 2")
    endwhile()
endforeach()
