# Read by cpack for each package it makes. Each Debian package has a
# description of its own whose first line is its synopsis; the project's
# one summary would otherwise be put in front of each.
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
