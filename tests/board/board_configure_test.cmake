# A board-mode configure on a machine without the board's libraries must fail and name each of
# them. Run as: cmake -DSOURCE=<tree> -DBINARY=<scratch build folder> -P board_configure_test.cmake
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -DTESMORA_PLATFORM=board -DTESMORA_TESTS=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE ${BINARY})
if(result EQUAL 0)
  message(FATAL_ERROR "the board-mode configure succeeded without the board's libraries")
endif()
foreach(name rockchip_mpp rga rknnrt mk_api)
  if(NOT output MATCHES " ${name}: (header |lib)")
    message(FATAL_ERROR "the configure failure does not name ${name}:\n${output}")
  endif()
endforeach()
message(STATUS "board-mode configure named rockchip_mpp, rga, rknnrt and mk_api")
