#include "llm/tts_server/audio/aac_codec.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>

namespace tts_server {
namespace {

// The directory of the running program. The loader's name for it is what
// it was started as, which for a program found through PATH has no
// directory; the system's own link says where it is.
std::string OwnDirectory() {
  std::string self;
  char path[PATH_MAX];
  if (const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1); n > 0) {
    self.assign(path, static_cast<size_t>(n));
  } else if (Dl_info info{}; dladdr(reinterpret_cast<void*>(&MakeAacCodec), &info) != 0 && info.dli_fname != nullptr) {
    self = info.dli_fname;
  }
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

struct Module {
  MakeAacCodecFn make = nullptr;
  std::string error;
};

const Module& LoadModule() {
  static const Module module = [] {
    Module m;
    std::string tried;
    for (const std::string& path : {OwnDirectory() + "/tts_aac_codec.so", std::string(TTS_AAC_CODEC_MODULE)}) {
      // Kept loaded for the life of the process: codecs made from it may
      // live until exit.
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* why = dlerror();
        tried += (tried.empty() ? "" : "; ") + std::string(why != nullptr ? why : path);
        continue;
      }
      m.make = reinterpret_cast<MakeAacCodecFn>(dlsym(handle, kMakeAacCodecSymbol));
      if (m.make != nullptr) return m;
      tried += (tried.empty() ? "" : "; ") + path + " has no " + kMakeAacCodecSymbol;
    }
    m.error = "cannot load the AAC codec: " + tried;
    return m;
  }();
  return module;
}

}  // namespace

tts::Result<std::unique_ptr<AacCodec>> MakeAacCodec(int rate) {
  const Module& module = LoadModule();
  if (module.make == nullptr) return tts::Error::New(module.error);
  std::string error;
  std::unique_ptr<AacCodec> codec(module.make(rate, &error));
  if (codec == nullptr) return tts::Error::New(error);
  return codec;
}

}  // namespace tts_server
