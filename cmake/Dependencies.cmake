# System packages: Protobuf (CMake's module), gRPC (its config package), utf8proc.
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# What a target that speaks gRPC links.
set(TTS_RPC_LIBS gRPC::grpc++ protobuf::libprotobuf)
