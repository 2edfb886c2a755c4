# Dependencies: FFmpeg and fmt from the prefixes that scripts/install-deps.sh builds, the rest
# from the system. Library paths are absolute, so the build tree's rpath finds them.
set(QUODRIN_DEPS_DIR "$ENV{QUODRIN_DEPS_DIR}" CACHE PATH "Prefix cache of scripts/install-deps.sh")
if(NOT QUODRIN_DEPS_DIR)
  set(QUODRIN_DEPS_DIR "$ENV{HOME}/.cache/quodrin-deps" CACHE PATH "" FORCE)
endif()
file(REAL_PATH "${QUODRIN_DEPS_DIR}/ffmpeg" QUODRIN_FFMPEG_PREFIX)
file(REAL_PATH "${QUODRIN_DEPS_DIR}/fmt" QUODRIN_FMT_PREFIX)
if(NOT EXISTS "${QUODRIN_FFMPEG_PREFIX}/lib/pkgconfig/libavcodec.pc")
  message(FATAL_ERROR "FFmpeg not found under ${QUODRIN_DEPS_DIR}; run scripts/install-deps.sh")
endif()

find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${QUODRIN_FFMPEG_PREFIX}/lib/pkgconfig")
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL
  libavcodec>=61 libavutil>=59 libavformat>=61 libavfilter>=10 libswscale libswresample)
add_library(FFmpeg::FFmpeg ALIAS PkgConfig::FFMPEG)
set(QUODRIN_FFMPEG_BIN "${QUODRIN_FFMPEG_PREFIX}/bin")

find_package(fmt 10 REQUIRED CONFIG PATHS "${QUODRIN_FMT_PREFIX}" NO_DEFAULT_PATH)
find_package(Boost 1.83...<1.84 REQUIRED CONFIG COMPONENTS thread)
find_package(glog REQUIRED CONFIG)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
