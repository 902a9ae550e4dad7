/*
 * Loads the AAC codec's module at run time and makes codecs through the function it exports. The
 * first MakeAacCodec call runs the search in LoadModule; its outcome, a function or an error text,
 * is kept for all later calls.
 */
#include "llm/tts_server/http/aac_codec.h"

#include <dlfcn.h>

#include <mutex>

namespace tts_server::http {
namespace {

// The directory of the file that holds this code: the program itself.
std::string OwnDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&MakeAacCodec), &info) == 0 || info.dli_fname == nullptr) return ".";
  const std::string self = info.dli_fname;
  const size_t slash = self.rfind('/');
  // A path of "/opt/tts/server" gives "/opt/tts"; one without a slash gives the current directory.
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

struct Module {
  MakeAacCodecFn make = nullptr;
  std::string error;
};

const Module& LoadModule() {
  // A function-local static is initialized once even under concurrent first calls, so a failed
  // load is remembered and not tried again.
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
  // The module hands over a raw pointer, owned from here on; null means failure.
  std::unique_ptr<AacCodec> codec(module.make(rate, &error));
  if (codec == nullptr) return tts::Error::New(error);
  return codec;
}

}  // namespace tts_server::http
