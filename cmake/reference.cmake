# The API reference: Doxygen over the public headers' comments and a page of
# the Python package's docstrings, into <build>/reference/html. The target
# `reference` exists where doxygen is found; any warning of the generator
# fails it (docs/reference/Doxyfile.in).
find_program(VALLEY_DOXYGEN doxygen)
set(VALLEY_REFERENCE_SOURCE ${PROJECT_SOURCE_DIR}/docs/reference)
if(NOT VALLEY_DOXYGEN OR NOT EXISTS ${VALLEY_REFERENCE_SOURCE}/Doxyfile.in)
  return()
endif()
# The Python page is read from the sources with ast: any Python 3.9 or later.
if(EXISTS /usr/bin/python3)
  set(VALLEY_REFERENCE_PYTHON /usr/bin/python3)
else()
  find_program(VALLEY_REFERENCE_PYTHON python3)
endif()
set(VALLEY_REFERENCE_DIR ${PROJECT_BINARY_DIR}/reference)
set(VALLEY_REFERENCE_PYTHON_PAGE "")
set(page_commands "")
if(VALLEY_REFERENCE_PYTHON)
  set(VALLEY_REFERENCE_PYTHON_PAGE ${VALLEY_REFERENCE_DIR}/python.md)
  set(page_commands COMMAND ${VALLEY_REFERENCE_PYTHON} ${VALLEY_REFERENCE_SOURCE}/python_page.py
                            ${PROJECT_SOURCE_DIR}/python/valley ${VALLEY_REFERENCE_PYTHON_PAGE})
else()
  message(STATUS "API reference: no python3, so no page of the Python package")
endif()
configure_file(${VALLEY_REFERENCE_SOURCE}/Doxyfile.in ${VALLEY_REFERENCE_DIR}/Doxyfile @ONLY)
add_custom_target(reference
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VALLEY_REFERENCE_DIR}/html
  ${page_commands}
  COMMAND ${VALLEY_DOXYGEN} ${VALLEY_REFERENCE_DIR}/Doxyfile
  WORKING_DIRECTORY ${VALLEY_REFERENCE_DIR}
  COMMENT "API reference: ${VALLEY_REFERENCE_DIR}/html/index.html"
  VERBATIM)
