# Run by cpack while it stages the package: the files that only the package
# has. The changelog is signed by the maintainer the package is built with
# (which cpack -D may set).
set(root "$ENV{DESTDIR}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(src "${CPACK_STACKRUN_SOURCE_DIR}/packaging")
configure_file("${src}/changelog.in" "${root}/share/doc/stackrun/changelog.Debian" @ONLY)
# Maximum compression without a time stamp, as Debian policy asks.
execute_process(COMMAND gzip -9nf "${root}/share/doc/stackrun/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
configure_file("${src}/lintian-overrides" "${root}/share/lintian/overrides/stackrun" COPYONLY)
