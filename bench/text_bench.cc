// The text front end's cost, per call of each unit on model-style text: p50
// and p95 over many rounds, in microseconds. Not a test: it prints figures.
//
//   screen text     a model's answer of about 600 characters in markdown
//                   (headings, emphasis, lists, code, a table, a link,
//                   emoji, addresses), its written forms read too
//   written forms   about 500 characters of model output full of numbers,
//                   money, dates, times, units and abbreviations
//   ssml            a 500-character SSML document (sentences, breaks,
//                   say-as, sub, prosody, marks)
//   ssml bomb       an SSML document with a DOCTYPE of nested entities
//                   (10^10 "lol"s if expanded) refused
//   lexicon apply   a lexicon of 10,000 entries (every tenth a phrase)
//                   applied to 500 characters that match often
//   lexicon bomb    a PLS document with a DOCTYPE of nested entities
//                   (10^25 letters if expanded) refused
//
// Usage: text_bench [-rounds=2000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "llm/base/flags.h"
#include "llm/tts_server/text/lexicon.h"
#include "llm/tts_server/text/screen_text.h"
#include "llm/tts_server/text/ssml.h"
#include "llm/tts_server/text/written_forms.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `work` `rounds` times; prints its p50 and p95 in microseconds.
template <typename Work>
void Measure(const char* name, int rounds, Work work) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const Clock::time_point start = Clock::now();
    work();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::printf("%-16s %10.1f %10.1f\n", name, bench::Percentile(us, 0.5), bench::Percentile(us, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rounds = 2000;
  tts::FlagSet flags("text_bench");
  flags.AddInt("rounds", "rounds of each measurement", 2000, &rounds);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const tts::ParseOutcome parsed = flags.Parse(args); !parsed.ok()) return tts::WriteEarlyExit(parsed.exit);
  const int n = static_cast<int>(std::max<int64_t>(1, rounds));

  const std::string answer =
      "## Summary\n\nHere is **what changed** in `config_v2.yaml` (see "
      "[the guide](https://example.com/docs/setup_guide?ref=1)):\n\n"
      "- The *timeout* is now 30 seconds \U0001F680\n- Retries use `max_retries` &amp; back off\n"
      "- Mail ops.team@example.org for access\n\n> **Note:** restart the service after editing.\n\n"
      "```yaml\ntimeout: 30\nretries: 5\n```\n\n| key | value |\n|-----|-------|\n| a | 1 |\n\n"
      "That's all ~~for now~~ \U0001F44D! Visit www.example.com/status_page for updates, or write to "
      "<help@example.com> if anything is unclear: we answer within a day.";
  const std::string paragraph =
      "The report, published on December 17, 2026, says revenue rose 12.5% to $1,234.56 million, i.e. about "
      "$1.2 billion, vs. $980 million in 2025. Dr. Smith expects 3 to 5 new sites by 3:45 pm on 2027-01-05; "
      "call +1 555-123-4567 for details. Shipping takes 2-3 days at 60 mph over 1,200 km, e.g. from St. Louis. "
      "About 1/2 of the 10,000 users (approx. 42%) rated it #1, etc. Version 3.5.1 runs 2x faster at 16 GB "
      "and -5\u00B0C; the 1990s were slower.";

  const std::string ssml =
      "<speak><p><s>Your order <say-as interpret-as=\"characters\">AB12</say-as> ships on "
      "<say-as interpret-as=\"date\">2027-01-05</say-as>.</s><s>It costs <sub alias=\"twelve dollars\">$12"
      "</sub>, <break time=\"300ms\"/> tax included.</s></p><p><s><prosody rate=\"slow\">Call us at "
      "<say-as interpret-as=\"telephone\">+1 555-123-4567</say-as></prosody> before "
      "<say-as interpret-as=\"time\">3:45 pm</say-as>.</s><mark name=\"middle\"/><s>Thank you for "
      "shopping with us, and have a <emphasis>wonderful</emphasis> day &amp; a good night.</s></p>"
      "<p><s>You were customer number <say-as interpret-as=\"ordinal\">21</say-as> today.</s></p></speak>";
  std::string ssml_bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE speak [\n  <!ENTITY lol0 \"lol\">\n";
  for (int i = 1; i < 10; ++i) {
    ssml_bomb += "  <!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) ssml_bomb += "&lol" + std::to_string(i - 1) + ";";
    ssml_bomb += "\">\n";
  }
  ssml_bomb += "]>\n<speak>&lol9;</speak>";
  if (auto parsed = tts_server::ParseSsml(ssml); !parsed.ok()) {
    std::fprintf(stderr, "text_bench: %s\n", parsed.error().text().c_str());
    return 1;
  }

  std::string entries;
  for (int i = 0; i < 10000; ++i) {
    entries += "word" + std::to_string(i) + (i % 10 == 0 ? " phrase" : "") + " = w " + std::to_string(i) + "\n";
  }
  auto lexicon = tts_server::Lexicon::Parse(entries, "bench.lex");
  if (!lexicon.ok()) {
    std::fprintf(stderr, "text_bench: %s\n", lexicon.error().text().c_str());
    return 1;
  }
  std::string text;
  for (int i = 0; text.size() < 500; i += 37) text += "word" + std::to_string(i * 7) + " phrase, ";
  tts_server::SpokenText spoken;
  spoken.AppendVerbatim(text, 0);

  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lexicon [\n <!ENTITY a \"aaaaaaaaaa\">\n";
  for (char c = 'b'; c <= 'z'; ++c) {
    std::string tens;
    for (int i = 0; i < 10; ++i) tens += std::string("&") + static_cast<char>(c - 1) + ";";
    bomb += std::string(" <!ENTITY ") + c + " \"" + tens + "\">\n";
  }
  bomb += "]>\n<lexicon alphabet=\"ipa\"><lexeme><grapheme>x</grapheme><alias>&z;</alias></lexeme></lexicon>\n";

  std::printf("text_bench: %d rounds each; microseconds per call\n%-16s %10s %10s\n", n, "", "p50", "p95");
  size_t sink = 0;
  Measure("screen text", n, [&] { sink += tts_server::ReadScreenText(answer).text().size(); });
  Measure("written forms", n, [&] {
    tts_server::SpokenText out;
    tts_server::ReadWrittenForms(paragraph, 0, out);
    sink += out.text().size();
  });
  Measure("ssml", n, [&] { sink += tts_server::ParseSsml(ssml).ok(); });
  Measure("ssml bomb", n, [&] { sink += tts_server::ParseSsml(ssml_bomb).ok(); });
  Measure("lexicon apply", n, [&] { sink += (*lexicon)->Apply(spoken).spoken.text().size(); });
  Measure("lexicon bomb", n, [&] { sink += tts_server::Lexicon::Parse(bomb, "bomb.pls").ok(); });
  std::printf("(%zu)\n", sink % 10);
  return 0;
}
