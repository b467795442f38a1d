# Board build: the four interfaces come from the board's installed libraries, found where their
# packages put them. Each library has a root hint for a prefix of the user's choice
# (-DMPP_ROOT=, -DRGA_ROOT=, -DRKNN_ROOT=, -DMK_API_ROOT=); where the library has a pkg-config
# module, that module's folders are hints too. Configure stops with one message that lists every
# library or header it did not find and what provides it.

set(MPP_ROOT "" CACHE PATH "Prefix of the media process platform (rockchip/rk_mpi.h, librockchip_mpp)")
set(RGA_ROOT "" CACHE PATH "Prefix of the 2D engine library (im2d.h, librga)")
set(RKNN_ROOT "" CACHE PATH "Prefix of the NPU runtime (rknn_api.h, librknnrt)")
set(MK_API_ROOT "" CACHE PATH "Prefix of the media server's C library (mk_mediakit.h, libmk_api)")

set(board_missing "")

# board_library(target header library pkg_module root provider [header suffixes...])
# Finds `header` and lib`library` under `root`, the pkg-config module's folders and the system's
# folders, and makes `target` an interface target with both; otherwise notes what is missing.
function(board_library target header library pkg_module root provider)
  set(include_hints "")
  set(library_hints "")
  if(root)
    list(APPEND include_hints ${root}/include)
    list(APPEND library_hints ${root}/lib ${root}/lib64 ${root}/lib/${CMAKE_LIBRARY_ARCHITECTURE})
    set(ENV{PKG_CONFIG_PATH} "${root}/lib/pkgconfig:${root}/share/pkgconfig:$ENV{PKG_CONFIG_PATH}")
  endif()
  if(pkg_module)
    pkg_check_modules(board_${library} QUIET ${pkg_module})
    foreach(dir IN LISTS board_${library}_INCLUDE_DIRS)
      get_filename_component(parent ${dir} DIRECTORY)
      list(APPEND include_hints ${dir} ${parent})
    endforeach()
    list(APPEND library_hints ${board_${library}_LIBRARY_DIRS})
  endif()
  find_path(${target}_INCLUDE_DIR ${header} HINTS ${include_hints} PATH_SUFFIXES "" ${ARGN})
  find_library(${target}_LIBRARY ${library} HINTS ${library_hints})
  set(missing "")
  if(NOT ${target}_INCLUDE_DIR)
    list(APPEND missing "header ${header}")
  endif()
  if(NOT ${target}_LIBRARY)
    list(APPEND missing "lib${library}.so")
  endif()
  if(missing)
    list(JOIN missing " and " missing)
    set(board_missing "${board_missing}\n  ${library}: ${missing} (${provider})" PARENT_SCOPE)
    return()
  endif()
  message(STATUS "Board library ${library}: ${${target}_LIBRARY}, headers in ${${target}_INCLUDE_DIR}")
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${${target}_INCLUDE_DIR})
  target_link_libraries(${target} INTERFACE ${${target}_LIBRARY} Threads::Threads)
endfunction()

board_library(platform_mpp rockchip/rk_mpi.h rockchip_mpp rockchip_mpp "${MPP_ROOT}"
  "the media process platform: Rockchip's mpp package (librockchip-mpp-dev), pkg-config module rockchip_mpp; or -DMPP_ROOT=<prefix>")
board_library(platform_rga im2d.h rga librga "${RGA_ROOT}"
  "the 2D engine: Rockchip's librga package (librga-dev), im2d.h often in include/rga/; or -DRGA_ROOT=<prefix>"
  rga)
board_library(platform_rknn rknn_api.h rknnrt "" "${RKNN_ROOT}"
  "the NPU runtime: librknnrt.so and rknn_api.h from Rockchip's RKNN runtime for the RK3588; or -DRKNN_ROOT=<prefix>")
board_library(platform_mediakit mk_mediakit.h mk_api "" "${MK_API_ROOT}"
  "the media server's C library: ZLMediaKit built with its C API on, installed under a prefix; -DMK_API_ROOT=<prefix>")

# libdrm is linked by both programs on the board, though no code calls it directly: kept against
# the linker's --as-needed, which would otherwise drop it from the programs' NEEDED entries.
pkg_check_modules(LIBDRM QUIET IMPORTED_TARGET libdrm)
if(LIBDRM_FOUND)
  if(TARGET platform_mpp)
    target_link_libraries(platform_mpp INTERFACE "-Wl,--push-state,--no-as-needed"
                          PkgConfig::LIBDRM "-Wl,--pop-state")
  endif()
else()
  set(board_missing "${board_missing}\n  drm: pkg-config module libdrm (libdrm-dev)")
endif()

if(board_missing)
  message(FATAL_ERROR "TESMORA_PLATFORM=board: these board libraries were not found:${board_missing}\n"
                      "Install them, or give their prefix with the -D<NAME>_ROOT setting shown.")
endif()
