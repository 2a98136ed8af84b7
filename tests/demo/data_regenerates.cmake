# The demo's data are what their generator writes: make_decay.py, run
# again, prints decay.dat byte for byte (its noise comes from a fixed seed).
#   cmake -DPYTHON=<python3> -DDATA_DIR=<examples/data> -P data_regenerates.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${PYTHON} ${DATA_DIR}/make_decay.py
                RESULT_VARIABLE status OUTPUT_VARIABLE made ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_decay.py failed (${status}):\n${err}")
endif()
file(READ ${DATA_DIR}/decay.dat shipped)
if(NOT made STREQUAL shipped)
  message(FATAL_ERROR "make_decay.py prints other data than decay.dat holds:\n${made}")
endif()
