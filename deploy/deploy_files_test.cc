// Checks of deploy/Dockerfile that need neither a container engine nor a
// Debian root: every path it copies from the repository exists, every command
// it runs is one docs/scaling.md documents, it copies the programs its build
// stage builds, side by side, and the health check it runs answers for a live
// server and fails for a missing one. scripts/image-check.sh runs the image.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/tts_client/client_test_support.h"

namespace {

using std::chrono::milliseconds;
using tts_test::ReadFile;

struct Instruction {
  std::string keyword;  // upper case: FROM, RUN, COPY, ...
  std::string arguments;
};

// The Dockerfile's instructions, continuation lines joined, comments dropped.
std::vector<Instruction> Instructions(const std::string& text) {
  std::vector<Instruction> out;
  std::istringstream in(text);
  std::string pending;
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const bool continues = !line.empty() && line.back() == '\\';
    if (continues) line.pop_back();
    pending += line.substr(first) + (continues ? " " : "");
    if (continues) continue;
    const size_t space = pending.find_first_of(" \t");
    Instruction inst{pending.substr(0, space), space == std::string::npos ? "" : pending.substr(space + 1)};
    for (char& c : inst.keyword) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    out.push_back(inst);
    pending.clear();
  }
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Squeezed(const std::string& text) {
  std::string out;
  for (const std::string& w : Words(text)) out += (out.empty() ? "" : " ") + w;
  return out;
}

const std::string kRepo = TTS_SOURCE_DIR;

TEST(Dockerfile, CopiesOnlyPathsTheRepositoryHas) {
  const std::vector<Instruction> instructions = Instructions(ReadFile(kRepo + "/deploy/Dockerfile"));
  int copies = 0;
  for (const Instruction& inst : instructions) {
    if (inst.keyword == "ADD") ADD_FAILURE() << "ADD fetches and unpacks; use COPY: " << inst.arguments;
    if (inst.keyword != "COPY") continue;
    std::vector<std::string> words = Words(inst.arguments);
    if (!words.empty() && words[0].rfind("--from=", 0) == 0) continue;  // from an earlier stage
    ASSERT_GE(words.size(), 2u) << inst.arguments;
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      ASSERT_NE(words[i].rfind("--", 0), 0u) << "unexpected option " << words[i];
      struct stat st;
      EXPECT_EQ(stat((kRepo + "/" + words[i]).c_str(), &st), 0) << "COPY of a missing path: " << words[i];
      ++copies;
    }
  }
  EXPECT_GE(copies, 5);
  // The source tree that the build's CMakeLists.txt adds is all copied.
  const std::string dockerfile = ReadFile(kRepo + "/deploy/Dockerfile");
  const std::regex subdirectory(R"(add_subdirectory\(([a-z_]+)[/)])");
  const std::string root = ReadFile(kRepo + "/CMakeLists.txt");
  for (auto it = std::sregex_iterator(root.begin(), root.end(), subdirectory); it != std::sregex_iterator(); ++it) {
    const std::string top = (*it)[1];
    if (top == "fuzz") continue;  // only with -DTTS_FUZZ=ON
    EXPECT_NE(dockerfile.find("COPY " + top + " " + top), std::string::npos) << top << " is not copied";
  }
}

TEST(Dockerfile, RunsOnlyCommandsTheScalingGuideShows) {
  const std::string readme = ReadFile(kRepo + "/docs/scaling.md");
  // The document's code lines, with runs of blanks squeezed.
  std::string code;
  std::istringstream in(readme);
  bool in_block = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) {
      in_block = !in_block;
      continue;
    }
    if (in_block) code += Squeezed(line) + "\n";
  }
  int runs = 0;
  for (const Instruction& inst : Instructions(ReadFile(kRepo + "/deploy/Dockerfile"))) {
    if (inst.keyword != "RUN") continue;
    ++runs;
    EXPECT_NE(code.find(Squeezed(inst.arguments) + "\n"), std::string::npos)
        << "docs/scaling.md does not show this command in a code block: " << Squeezed(inst.arguments);
  }
  EXPECT_GE(runs, 3);
}

TEST(Dockerfile, RunsTheServerAsAnUnprivilegedUserOnEveryAddress) {
  const std::vector<Instruction> instructions = Instructions(ReadFile(kRepo + "/deploy/Dockerfile"));
  std::vector<std::string> froms, users, entrypoints, healthchecks;
  for (const Instruction& inst : instructions) {
    if (inst.keyword == "FROM") froms.push_back(inst.arguments);
    if (inst.keyword == "USER") users.push_back(inst.arguments);
    if (inst.keyword == "ENTRYPOINT") entrypoints.push_back(inst.arguments);
    if (inst.keyword == "HEALTHCHECK") healthchecks.push_back(inst.arguments);
  }
  ASSERT_EQ(froms.size(), 2u);
  EXPECT_EQ(froms[0].rfind("debian:bookworm ", 0), 0u) << froms[0];
  EXPECT_EQ(froms[1].rfind("debian:bookworm", 0), 0u) << froms[1];
  ASSERT_EQ(users.size(), 1u);
  EXPECT_NE(users[0], "0");
  EXPECT_NE(users[0], "root");
  ASSERT_EQ(entrypoints.size(), 1u);
  EXPECT_NE(entrypoints[0].find("\"-listen=0.0.0.0:50051\""), std::string::npos) << entrypoints[0];
  ASSERT_EQ(healthchecks.size(), 1u);
  EXPECT_NE(healthchecks[0].find("tts_health_probe"), std::string::npos);
}

std::string Directory(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }
std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// What the runtime stage copies from the build stage is what the build stage
// builds, from where this build puts it; tts_server's worker program and AAC
// module (which it looks for in its own directory) are beside it, and the
// entry point runs that tts_server by its path. scripts/image-check.sh runs
// the result.
TEST(Dockerfile, CopiesTheProgramsTheBuildStageBuildsSideBySide) {
  const std::vector<Instruction> instructions = Instructions(ReadFile(kRepo + "/deploy/Dockerfile"));
  std::vector<std::string> targets;
  std::string entry_program;
  std::map<std::string, std::string> copied;  // file name -> destination in the image
  for (const Instruction& inst : instructions) {
    const std::vector<std::string> words = Words(inst.arguments);
    if (inst.keyword == "RUN" && inst.arguments.rfind("cmake --build ", 0) == 0) {
      for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--target") targets.assign(words.begin() + static_cast<long>(i) + 1, words.end());
      }
    }
    if (inst.keyword == "ENTRYPOINT") {
      std::smatch m;
      if (std::regex_search(inst.arguments, m, std::regex(R"re(^\[\s*"([^"]+)")re"))) entry_program = m[1];
    }
    if (inst.keyword != "COPY" || words.empty() || words[0] != "--from=build") continue;
    ASSERT_EQ(words.size(), 3u) << inst.arguments;
    const std::string prefix = "/src/build/";
    ASSERT_EQ(words[1].rfind(prefix, 0), 0u) << "not from the build directory: " << words[1];
    struct stat st;
    EXPECT_EQ(stat((std::string(TTS_BINARY_DIR) + "/" + words[1].substr(prefix.size())).c_str(), &st), 0)
        << "the build puts no file at " << words[1];
    std::string target = Base(words[1]);
    if (target.size() > 3 && target.ends_with(".so")) target.resize(target.size() - 3);
    EXPECT_NE(std::find(targets.begin(), targets.end(), target), targets.end())
        << "the build stage does not build " << target << ", which the runtime stage copies";
    copied[Base(words[1])] = words[2];
  }
  for (const char* program : {"tts_server", "tts_synthesis_worker", "tts_aac_codec.so", "tts_health_probe"}) {
    EXPECT_EQ(copied.count(program), 1u) << program << " is not copied into the image";
  }
  ASSERT_EQ(copied.count("tts_server"), 1u);
  const std::string server_dir = Directory(copied["tts_server"]);
  EXPECT_EQ(Directory(copied["tts_synthesis_worker"]), server_dir);
  EXPECT_EQ(Directory(copied["tts_aac_codec.so"]), server_dir);
  EXPECT_EQ(entry_program, copied["tts_server"]);
}

pid_t SpawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  tts_test::SpawnIo io;
  io.out_path = log;
  return tts_test::Spawn(argv, {"PATH=/usr/bin:/bin", "TMPDIR=/tmp"}, io);
}

int ExitStatus(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The image's HEALTHCHECK: SERVING from a live server exits 0, a refused
// connection exits 1 with a line saying so.
TEST(HealthProbe, AnswersForALiveServerAndFailsForAMissingOne) {
  char pattern[] = "/tmp/tts_probe.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string socket = dir + "/tts.sock";
  const pid_t server =
      SpawnLogged({TTS_SERVER_BINARY, "-listen=unix:" + socket, "-output_dir=" + dir}, dir + "/server.log");
  ASSERT_GT(server, 0);
  struct stat st;
  const bool up = tts_test::WaitFor([&] { return stat(socket.c_str(), &st) == 0; }, milliseconds(10000));
  const pid_t live = SpawnLogged({TTS_HEALTH_PROBE_BINARY, "-addr=unix:" + socket, "-timeout=5"}, dir + "/live.log");
  const int live_status = ExitStatus(live);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  const pid_t missing =
      SpawnLogged({TTS_HEALTH_PROBE_BINARY, "-addr=unix:" + socket, "-timeout=1"}, dir + "/missing.log");
  const int missing_status = ExitStatus(missing);
  const std::string live_out = ReadFile(dir + "/live.log"), missing_out = ReadFile(dir + "/missing.log");
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_TRUE(up);
  EXPECT_EQ(live_status, 0) << live_out;
  EXPECT_EQ(live_out, "SERVING\n");
  EXPECT_EQ(missing_status, 1) << missing_out;
  EXPECT_EQ(missing_out.rfind("health check of unix:" + socket + " failed: code 14: ", 0), 0u) << missing_out;
}

}  // namespace
