# Run by cpack once every component is staged (one directory each), before
# it builds the packages: the files that only the packages have.
set(src "${CPACK_STACKRUN_SOURCE_DIR}/packaging")
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package "${CPACK_DEBIAN_${upper}_PACKAGE_NAME}")
  set(root "${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  set(doc "${root}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${src}/copyright" "${doc}/copyright")
  # Signed by the maintainer the packages are built with (cpack -D may set it).
  configure_file("${src}/changelog.in" "${doc}/changelog.Debian" @ONLY)
  # Maximum compression without a time stamp, as Debian policy asks.
  execute_process(COMMAND gzip -9nf "${doc}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${src}/lintian-overrides" overrides)
  string(REPLACE "stackrun:" "${package}:" overrides "${overrides}")
  file(WRITE "${root}/share/lintian/overrides/${package}" "${overrides}")
endforeach()

# Debian keeps the modules it packages in one directory for every version
# of python3; make install puts them where that version looks under its prefix.
file(GLOB versioned "${CPACK_TEMPORARY_DIRECTORY}/python${CPACK_PACKAGING_INSTALL_PREFIX}/lib/python3.*")
if(versioned)
  get_filename_component(lib "${versioned}" DIRECTORY)
  file(MAKE_DIRECTORY "${lib}/python3")
  file(RENAME "${versioned}/dist-packages" "${lib}/python3/dist-packages")
  file(REMOVE_RECURSE "${versioned}")  # now empty
endif()
