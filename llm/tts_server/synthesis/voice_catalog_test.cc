/*
 * Pins down how voice names resolve to engine voices. The tests cover the voice list of each
 * language and gender pair, the default name, fixed hash values and the voices they lead to, the
 * reach of the hash over each list, and the exact error text for malformed names. Clients depend
 * on a name keeping its voice, so a failure in the mapping tests means that existing names would
 * start to sound different.
 */
#include "llm/tts_server/synthesis/voice_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace tts_server {
namespace {

const EngineVoice kFliteRms{EngineKind::kFlite, "rms"};
const EngineVoice kFliteKal{EngineKind::kFlite, "kal16"};
const EngineVoice kFliteSlt{EngineKind::kFlite, "slt"};
const EngineVoice kFliteAwb{EngineKind::kFlite, "awb"};

// Used in failure messages, for example "flite:awb".
std::string Describe(const EngineVoice& v) { return std::string(EngineName(v.engine)) + ":" + v.voice; }

// Every language and gender maps to the engine and voice family it should.
TEST(ResolveVoice, LanguagesAndGenders) {
  struct Case {
    std::string name;
    EngineKind engine;
    std::vector<std::string> allowed;  // the voice is one of these
  };
  // Nine languages times two genders, one name for each pair. "fm_x" is also the shortest form
  // accepted: four characters, with a single letter after the underscore.
  const Case cases[] = {
      {"am_peter", EngineKind::kFlite, {"rms", "kal16"}},
      {"af_alice", EngineKind::kFlite, {"slt"}},
      {"bm_george", EngineKind::kFlite, {"awb"}},
      {"bf_olivia", EngineKind::kFlite, {"slt"}},
      {"em_carlos", EngineKind::kEspeakNg, {"es+m1", "es+m2", "es+m3", "es+m4", "es+m5", "es+m6", "es+m7"}},
      {"ef_lucia", EngineKind::kEspeakNg, {"es+f1", "es+f2", "es+f3", "es+f4", "es+f5"}},
      {"fm_x", EngineKind::kEspeakNg, {"fr+m1", "fr+m2", "fr+m3", "fr+m4", "fr+m5", "fr+m6", "fr+m7"}},
      {"ff_claire", EngineKind::kEspeakNg, {"fr+f1", "fr+f2", "fr+f3", "fr+f4", "fr+f5"}},
      {"hm_arjun", EngineKind::kEspeakNg, {"hi+m1", "hi+m2", "hi+m3", "hi+m4", "hi+m5", "hi+m6", "hi+m7"}},
      {"hf_priya", EngineKind::kEspeakNg, {"hi+f1", "hi+f2", "hi+f3", "hi+f4", "hi+f5"}},
      {"im_marco", EngineKind::kEspeakNg, {"it+m1", "it+m2", "it+m3", "it+m4", "it+m5", "it+m6", "it+m7"}},
      {"if_giulia", EngineKind::kEspeakNg, {"it+f1", "it+f2", "it+f3", "it+f4", "it+f5"}},
      {"jm_kenji", EngineKind::kEspeakNg, {"ja+m1", "ja+m2", "ja+m3", "ja+m4", "ja+m5", "ja+m6", "ja+m7"}},
      {"jf_yuki", EngineKind::kEspeakNg, {"ja+f1", "ja+f2", "ja+f3", "ja+f4", "ja+f5"}},
      {"pm_rafael",
       EngineKind::kEspeakNg,
       {"pt-br+m1", "pt-br+m2", "pt-br+m3", "pt-br+m4", "pt-br+m5", "pt-br+m6", "pt-br+m7"}},
      {"pf_clara", EngineKind::kEspeakNg, {"pt-br+f1", "pt-br+f2", "pt-br+f3", "pt-br+f4", "pt-br+f5"}},
      {"zm_wei", EngineKind::kEspeakNg, {"cmn+m1", "cmn+m2", "cmn+m3", "cmn+m4", "cmn+m5", "cmn+m6", "cmn+m7"}},
      {"zf_mei", EngineKind::kEspeakNg, {"cmn+f1", "cmn+f2", "cmn+f3", "cmn+f4", "cmn+f5"}},
  };
  for (const Case& c : cases) {
    tts::Result<EngineVoice> voice = ResolveVoice(c.name);
    // Stops the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(voice.ok()) << c.name << ": " << voice.error().text();
    EXPECT_EQ(voice->engine, c.engine) << c.name;
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), voice->voice), c.allowed.end())
        << c.name << " -> " << Describe(*voice);
    // The pair's list is exactly the allowed family.
    std::vector<std::string> listed;
    for (const EngineVoice& v : VoicesFor(c.name[0], c.name[1])) listed.push_back(v.voice);
    // Compares order as well as content. ResolveVoice picks by index, so reordering a list would
    // move names to other voices even though the same voices remain.
    EXPECT_EQ(listed, c.allowed) << c.name;
  }
}

TEST(ResolveVoice, DefaultIsBritishMaleAwb) {
  tts::Result<EngineVoice> by_default = ResolveVoice("");
  ASSERT_TRUE(by_default.ok()) << by_default.error().text();
  EXPECT_EQ(*by_default, kFliteAwb);
  // The empty name and the spelled-out default must take the same route through the hash.
  EXPECT_EQ(ResolveVoice(kDefaultVoiceName).value(), *by_default);
  // It does not sound like any American voice.
  for (const EngineVoice& v : VoicesFor('a', 'm')) EXPECT_NE(v, *by_default);
  for (const EngineVoice& v : VoicesFor('a', 'f')) EXPECT_NE(v, *by_default);
}

// The mapping is a fixed function of the name: the same on every run and
// every platform (FNV-1a, not std::hash), so a client's voice never changes.
// The expected voices were computed independently of this code.
TEST(ResolveVoice, StableMapping) {
  // With no bytes the loop does not run, so the result is the starting value, 2166136261.
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  // For two voices the index h * 2 / 2^32 is the top bit of h: "am_peter" falls in the lower half
  // and gets rms, "am_paul" in the upper half and gets kal16. With five voices each takes a fifth
  // of the range, so "hf_priya" at hi+f3 has index 2. Pairs with one voice, such as "af_rose",
  // have index 0 whatever the hash is.
  const struct {
    std::string name;
    EngineVoice voice;
  } cases[] = {
      {"am_peter", kFliteRms},
      {"am_paul", kFliteKal},
      {"am_tom", kFliteRms},
      {"am_john", kFliteRms},
      {"af_rose", kFliteSlt},
      {"bf_olivia", kFliteSlt},
      {"ef_lucia", {EngineKind::kEspeakNg, "es+f1"}},
      {"hf_priya", {EngineKind::kEspeakNg, "hi+f3"}},
      {"pm_rafael", {EngineKind::kEspeakNg, "pt-br+m3"}},
      {"zm_wei", {EngineKind::kEspeakNg, "cmn+m2"}},
  };
  for (const auto& c : cases) {
    tts::Result<EngineVoice> voice = ResolveVoice(c.name);
    ASSERT_TRUE(voice.ok()) << c.name;
    EXPECT_EQ(*voice, c.voice) << c.name << " -> " << Describe(*voice);
  }
}

// Names spread over all of a pair's voices: every engine voice is reachable.
TEST(ResolveVoice, DistinctNamesReachEveryVoice) {
  const std::string languages = "abefhijpz";
  for (char language : languages) {
    for (char gender : {'f', 'm'}) {
      const std::vector<EngineVoice>& voices = VoicesFor(language, gender);
      // An empty list would make ResolveVoice fail, and value() below would then be called on an
      // error.
      ASSERT_FALSE(voices.empty()) << language << gender;
      std::set<std::string> reached;
      // Two letters give 26 * 26 = 676 names per pair, against at most seven voices, so a voice
      // that is missed points to a poor spread and not to too few names.
      for (char first = 'a'; first <= 'z'; ++first) {
        for (char second = 'a'; second <= 'z'; ++second) {
          const std::string name = std::string{language, gender, '_', first, second};
          reached.insert(ResolveVoice(name).value().voice);
        }
      }
      // The set drops repeats, so equal sizes mean that each listed voice was reached at least
      // once.
      EXPECT_EQ(reached.size(), voices.size()) << language << gender;
    }
  }
  // The names differ only in the gender letter; the lists for "am" and "af" share no voice.
  EXPECT_NE(ResolveVoice("am_peter").value(), ResolveVoice("af_peter").value());
}

TEST(ResolveVoice, MalformedNames) {
  // The full wording is repeated here on purpose of comparison: a change to the message in the
  // catalog, such as a new language letter, has to be made here as well.
  const std::string kExplanation =
      ": a voice name is a language letter (a, b, e, f, h, i, j, p, z), a gender letter (f, m), "
      "an underscore and a lower-case name, such as \"bm_george\"";
  // The cases fail at different steps. "bm_" is under four characters, "bmm_george" has no
  // underscore in third place, "bm_george2" has a character outside a to z, and "cm_george" has
  // the right shape but finds an empty voice list. The case with a zero byte passes its length, 5,
  // because a plain literal would end at that byte.
  const struct {
    std::string name;
    std::string quoted;
  } cases[] = {
      {"xyz", "\"xyz\""},
      {"bm_", "\"bm_\""},                // empty name part
      {"bm", "\"bm\""},                  // no underscore
      {"bmgeorge", "\"bmgeorge\""},      // no underscore
      {"bm-george", "\"bm-george\""},    // wrong separator
      {"cm_george", "\"cm_george\""},    // unknown language
      {"bx_george", "\"bx_george\""},    // unknown gender
      {"Bm_george", "\"Bm_george\""},    // upper-case language
      {"bm_George", "\"bm_George\""},    // upper-case name
      {"bm_geo rge", "\"bm_geo rge\""},  // space
      {"bm_george2", "\"bm_george2\""},  // digit
      {"bm_geo_rge", "\"bm_geo_rge\""},  // second underscore
      {"bmm_george", "\"bmm_george\""},  // three letters before '_'
      {"_bm_george", "\"_bm_george\""},
      {" bm_george", "\" bm_george\""},     // surrounding space is not trimmed
      {"bm_george\n", "\"bm_george\\n\""},  // control characters are escaped
      {std::string("bm_\0x", 5), "\"bm_\\x00x\""},
      {"bm_g\xC3\xA9orge", "\"bm_g\xC3\xA9orge\""},  // non-ASCII letter
  };
  for (const auto& c : cases) {
    tts::Result<EngineVoice> voice = ResolveVoice(c.name);
    // Printed through PrintToString so that control characters show up readably; the message is
    // built only if the name was wrongly accepted.
    ASSERT_FALSE(voice.ok()) << testing::PrintToString(c.name) << " -> " << Describe(voice.value());
    // The error quotes the name as the client sent it, with the newline and zero byte escaped and
    // the non-ASCII letter left as it is.
    EXPECT_EQ(voice.error().text(), "invalid voice " + c.quoted + kExplanation);
  }
}

}  // namespace
}  // namespace tts_server
