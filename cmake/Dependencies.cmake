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

# Static archives for the pkg-config modules `modules`, in link order, into
# `out_var`, or nothing when an archive is missing. System libraries named in
# `keep_shared` stay as plain -l names; `extra` names more archives (Debian's
# grpc_unsecure.pc leaves out some that libgrpc_unsecure.a needs).
function(tts_static_archives out_var modules keep_shared extra)
  set(${out_var} "" PARENT_SCOPE)
  string(MAKE_C_IDENTIFIER "${modules}" prefix)
  pkg_check_modules(TTS_PC_${prefix} QUIET ${modules})
  if(NOT TTS_PC_${prefix}_FOUND)
    return()
  endif()
  set(archives "")
  foreach(lib IN LISTS TTS_PC_${prefix}_STATIC_LIBRARIES extra)
    if(lib MATCHES "^(${keep_shared})$")
      list(APPEND archives ${lib})
      continue()
    endif()
    find_library(TTS_ARCHIVE_${lib} NAMES lib${lib}.a)
    if(NOT TTS_ARCHIVE_${lib})
      return()
    endif()
    list(APPEND archives ${TTS_ARCHIVE_${lib}})
  endforeach()
  list(REMOVE_DUPLICATES archives)
  set(${out_var} ${archives} PARENT_SCOPE)
endfunction()

# Two link sets for gRPC and Protobuf, chosen per executable through the
# interface target tts_rpc (TTS_RPC_LIBS names it, so libraries need not know
# which program they end up in):
#  - the full set (the default): gRPC with TLS, for the server, tests and
#    benchmarks. Where the platform ships static archives (Debian does) they
#    are linked instead of gRPC's fifty-odd shared libraries; OpenSSL, zlib and
#    libsystemd stay shared.
#  - the client set, for executables marked by tts_link_as_client(): gRPC
#    without TLS (the client never uses it) and, where archives exist, every
#    library but libc and libm linked in, as a non-PIE executable: a short run
#    of the client otherwise spends most of its time in the dynamic loader.
# Shared libraries are the fallback of both (Homebrew ships no complete set of
# archives). Archives are used in every build type unless TTS_STATIC_GRPC is
# off, which sanitizer builds force.
set(TTS_RPC_FULL_LIBS gRPC::grpc++ protobuf::libprotobuf)
set(TTS_RPC_LINKAGE "shared")
if(TARGET gRPC::grpc++_unsecure)
  set(TTS_RPC_CLIENT_LIBS gRPC::grpc++_unsecure protobuf::libprotobuf)
else()
  set(TTS_RPC_CLIENT_LIBS ${TTS_RPC_FULL_LIBS})
endif()
set(TTS_UTF8PROC_CLIENT_LIBS PkgConfig::UTF8PROC)
set(TTS_CLIENT_LINKAGE "shared")
if(TTS_STATIC_GRPC AND NOT APPLE)
  tts_static_archives(full_archives "grpc++;protobuf" "ssl|crypto|z|dl|rt|m|pthread|atomic" "")
  if(full_archives)
    # libgrpc's journald logging sink needs libsystemd when it is built in.
    find_library(SYSTEMD_LIB NAMES libsystemd.so.0 systemd)
    if(SYSTEMD_LIB)
      list(APPEND full_archives ${SYSTEMD_LIB})
    endif()
    # Archives refer to each other in both directions: group them.
    set(TTS_RPC_FULL_LIBS "-Wl,--start-group" ${full_archives} "-Wl,--end-group" Threads::Threads)
    set(TTS_RPC_LINKAGE "static")
  endif()
  tts_static_archives(client_archives "grpc++_unsecure;protobuf" "dl|rt|m|pthread|atomic"
                      "address_sorting;re2;upb;cares;z")
  find_library(TTS_ARCHIVE_utf8proc NAMES libutf8proc.a)
  include(CheckPIESupported)
  check_pie_supported(OUTPUT_VARIABLE pie_output LANGUAGES CXX)
  if(client_archives AND TTS_ARCHIVE_utf8proc AND CMAKE_CXX_LINK_NO_PIE_SUPPORTED)
    set(TTS_RPC_CLIENT_LIBS "-Wl,--start-group" ${client_archives} "-Wl,--end-group" Threads::Threads)
    set(TTS_UTF8PROC_CLIENT_LIBS ${TTS_ARCHIVE_utf8proc})
    set(TTS_CLIENT_LINKAGE "static")
  endif()
endif()
message(STATUS "gRPC and Protobuf linkage: ${TTS_RPC_LINKAGE}; client: ${TTS_CLIENT_LINKAGE}, without TLS")

# Each item of `items` as a link item only for executables that have (when
# `want` is 1) or lack (when 0) the property TTS_CLIENT_LINK_SET. Evaluated for
# the executable being linked, also through the static libraries between.
function(tts_link_items_for out_var want items)
  set(condition "$<BOOL:$<TARGET_PROPERTY:TTS_CLIENT_LINK_SET>>")
  if(NOT want)
    set(condition "$<NOT:${condition}>")
  endif()
  set(result "")
  foreach(item IN LISTS items)
    list(APPEND result "$<${condition}:${item}>")
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

add_library(tts_rpc INTERFACE)
tts_link_items_for(full_items 0 "${TTS_RPC_FULL_LIBS}")
tts_link_items_for(client_items 1 "${TTS_RPC_CLIENT_LIBS}")
target_link_libraries(tts_rpc INTERFACE ${full_items} ${client_items})
set(TTS_RPC_LIBS tts_rpc)

add_library(tts_utf8proc INTERFACE)
tts_link_items_for(full_items 0 PkgConfig::UTF8PROC)
tts_link_items_for(client_items 1 "${TTS_UTF8PROC_CLIENT_LIBS}")
target_link_libraries(tts_utf8proc INTERFACE ${full_items} ${client_items})
target_include_directories(tts_utf8proc INTERFACE ${UTF8PROC_INCLUDE_DIRS})

# Marks `target` (an executable) to link the client set; with archives, also
# the C++ runtime statically and as a position-dependent executable.
function(tts_link_as_client target)
  set_target_properties(${target} PROPERTIES TTS_CLIENT_LINK_SET ON)
  if(TTS_CLIENT_LINKAGE STREQUAL "static")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
