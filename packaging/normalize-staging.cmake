# Run by cpack between installing into its staging folder and archiving it. Folders that an
# installation creates get the packager's umask applied, and every file keeps the time it was
# built or copied; in a package every folder is 0755 and every time is SOURCE_DATE_EPOCH.
# Files already have fixed modes: install() sets them.
execute_process(
    COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -type d -exec chmod 0755 {} +
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(
    COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}"
        -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
    COMMAND_ERROR_IS_FATAL ANY)
