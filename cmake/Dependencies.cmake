# System packages: Protobuf, gRPC (its config package), utf8proc.
find_package(Threads REQUIRED)
# Newer Protobuf (Homebrew) ships a config package that also brings its
# Abseil dependencies; Debian's ships none, and CMake's module finds it.
find_package(Protobuf CONFIG QUIET)
if(NOT Protobuf_FOUND)
  find_package(Protobuf REQUIRED)
endif()
find_package(gRPC CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# TTS_RPC_LIBS: what a target that speaks gRPC links. A short client run
# spends about half its time loading gRPC's fifty-odd shared libraries, so
# where the platform ships static archives (Debian does) they are linked
# instead; system libraries (OpenSSL, zlib, libc's parts) stay shared. The
# shared libraries are the fallback.
set(TTS_RPC_LIBS gRPC::grpc++ protobuf::libprotobuf)
set(TTS_RPC_LINKAGE "shared")
if(TTS_STATIC_GRPC AND NOT APPLE)
  pkg_check_modules(GRPC_PC QUIET grpc++ protobuf)
  set(static_libs "")
  set(all_found ${GRPC_PC_FOUND})
  foreach(lib IN LISTS GRPC_PC_STATIC_LIBRARIES)
    if(lib MATCHES "^(ssl|crypto|z|dl|rt|m|pthread|atomic)$")
      list(APPEND static_libs ${lib})
      continue()
    endif()
    find_library(TTS_ARCHIVE_${lib} NAMES lib${lib}.a)
    if(NOT TTS_ARCHIVE_${lib})
      set(all_found FALSE)
      break()
    endif()
    list(APPEND static_libs ${TTS_ARCHIVE_${lib}})
  endforeach()
  if(all_found)
    # libgrpc's journald logging sink needs libsystemd when it is built in.
    find_library(SYSTEMD_LIB NAMES libsystemd.so.0 systemd)
    if(SYSTEMD_LIB)
      list(APPEND static_libs ${SYSTEMD_LIB})
    endif()
    list(REMOVE_DUPLICATES static_libs)
    # Archives refer to each other in both directions: group them.
    set(TTS_RPC_LIBS "-Wl,--start-group" ${static_libs} "-Wl,--end-group" Threads::Threads)
    set(TTS_RPC_LINKAGE "static")
  endif()
endif()
message(STATUS "gRPC and Protobuf linkage: ${TTS_RPC_LINKAGE}")
