# The Debian packages, one per install component (make package):
#   stackrun          the command, its manual and its bash completion
#   libstackrun-dev   the header, the library, the CMake package, stackrun.pc
#   python3-stackrun  the Python package
set(STACKRUN_MAINTAINER "" CACHE STRING
    "Maintainer field of the Debian packages: a name and a working address")
# A package needs some maintainer; this one lintian refuses, and cpack says so.
set(STACKRUN_PLACEHOLDER_MAINTAINER "stackrun developers <stackrun@localhost>")
set(CPACK_PACKAGE_NAME stackrun)
set(CPACK_PACKAGE_VENDOR "the stackrun authors")
set(CPACK_PACKAGE_CONTACT "stackrun developers")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET _stackrun)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
if(STACKRUN_MAINTAINER)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STACKRUN_MAINTAINER}")
else()
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${STACKRUN_PLACEHOLDER_MAINTAINER}")
endif()
# Versioned dependencies from the libraries the binaries themselves need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE stackrun)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME stackrun)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "runs stack-machine programs on batches of values
stackrun reads programs for a small integer stack machine, each followed
by a batch of input values, runs every program once per value and writes
one line per value: the value left on the stack, or ERROR. For program
search, grading and teaching; it can be driven as a coprocess.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libstackrun-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The static library links oneTBB, and the CMake package finds it.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtbb-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "stack-machine programs on batches of values (C++ library)
The stackrun machine as a C++20 library: programs for a small integer
stack machine are compiled once and run on one value, a span of values,
or a whole population of programs on many values on every core. One
header, a static library, a CMake package (find_package(stackrun)) and
a pkg-config file.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-stackrun)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(TARGET _stackrun)
  # Built for one interpreter's ABI: that version, and numpy.
  string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)$" "\\1;\\2" version "${STACKRUN_PYTHON_VERSION}")
  list(GET version 0 major)
  list(GET version 1 minor)
  math(EXPR next "${minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${major}.${minor}~), python3 (<< ${major}.${next}), python3-numpy")
endif()
# stackrun.Coprocess drives the command; stackrun.distributed needs Dask.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "stackrun, python3-distributed")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "stack-machine programs on numpy arrays of values (Python 3)
The stackrun machine for Python: a whole population of programs for a
small integer stack machine runs on a numpy array of values in one
call, on every core, with the GIL released. Includes a client that
drives the stackrun command as a coprocess, and stackrun.distributed,
which spreads a population over the workers of a Dask cluster.")

# Each package's copyright and changelog, made while cpack stages it; the
# changelog is signed by the maintainer the packages are built with
# (which cpack -D may set), and cpack warns of a placeholder.
set(CPACK_STACKRUN_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_STACKRUN_PLACEHOLDER_MAINTAINER "${STACKRUN_PLACEHOLDER_MAINTAINER}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/packaging/cpack-config.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/deb-files.cmake")
include(CPack)
