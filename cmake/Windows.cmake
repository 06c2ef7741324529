# The Windows build (mingw-w64, see cmake/windows-toolchain.cmake): the
# engine, trovana-cli and the engine's test suites. The window needs the
# WebView2 SDK, which is not to be had here, so shell/ is not built; neither
# are the benchmarks, the manual page nor the Debian package.

# FFmpeg is linked statically rather than opened at run time: the readers
# still ask for their functions by name, and platform/windows/
# ffmpeg_linked.cpp answers with the linked ones. libavcodec and libswscale
# come along because libavformat needs the first; the video thumbnails bind
# them too, though no decoder is built in, so no video gets a thumbnail.
pkg_check_modules(FFMPEG_LINKED REQUIRED IMPORTED_TARGET
  libavformat libavcodec libswscale libavutil)
target_link_libraries(trovana_core PRIVATE PkgConfig::FFMPEG_LINKED)
target_compile_definitions(trovana_core PRIVATE TROVANA_FFMPEG_LINKED)

# ICU is a static library here; its headers must not ask for DLL imports.
target_compile_definitions(trovana_core PUBLIC U_STATIC_IMPLEMENTATION)

# The desktop services (platform/services.h): the known folders, the shell's
# command-line parsing, processes.
target_link_libraries(trovana_core PUBLIC shell32 ole32 uuid)
