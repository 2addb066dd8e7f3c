# Run by cpack after it has written each package, to take out what CPack 3.25 leaks of the
# packager into them.

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "\\.deb$")
        # CPack stores each member of the ar archive with the mode its temporary file got from
        # the packager's umask, where dpkg-deb always stores 0644. Rewrite each member
        # header's mode field (8 bytes at offset 40 of the 60-byte header; the archive starts
        # with the 8-byte "!<arch>\n") in place.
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
    elseif(package MATCHES "\\.tar\\.gz$")
        # CPack's archives name the packager's user and group as the files' owner. Write the
        # staged folder again, owned by root, in name order, every time SOURCE_DATE_EPOCH.
        execute_process(
            COMMAND sh -c "tar --create --format=gnu --sort=name --owner=root:0 --group=root:0 \
                --mtime=\"@$SOURCE_DATE_EPOCH\" -C \"$0\" \"$1\" | gzip -n -9 > \"$2\""
                "${CPACK_TOPLEVEL_DIRECTORY}" "${CPACK_PACKAGE_FILE_NAME}" "${package}"
            COMMAND_ERROR_IS_FATAL ANY)
    endif()
endforeach()
