# Read by cpack before it builds the packages, after any cpack -D.
if(CPACK_DEBIAN_PACKAGE_MAINTAINER STREQUAL CPACK_STACKRUN_PLACEHOLDER_MAINTAINER)
  message(WARNING "stackrun: no maintainer set: the packages name the placeholder "
                  "'${CPACK_DEBIAN_PACKAGE_MAINTAINER}', which lintian refuses. "
                  "Build them with make package STACKRUN_MAINTAINER='Your Name <you@example.org>'.")
endif()
# Each package's description begins with its own synopsis: CPack would
# put the project's summary before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
