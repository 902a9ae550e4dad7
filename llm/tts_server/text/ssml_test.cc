/*
 * Checks ParseSsml and LooksLikeSsml by running tables of small SSML texts and comparing what
 * comes back with written-out expectations. Describe flattens a segment list into one line, and
 * DescribeParse puts a refusal into that same form, so a whole parse can be compared as a string.
 * Accepted texts are checked for segment order, rate, language and the bytes each word maps back
 * to; refused ones for their message, with its line and column. Further tests feed in randomly
 * edited texts, hit the depth and size limits, watch stderr and parse from eight threads. The
 * tests share no state, so they can run in any order.
 */
#include "llm/tts_server/text/ssml.h"

#include <atomic>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tts_server {
namespace {

using Kind = SsmlSegment::Kind;

// The segments in one line: "text" with its rate and language when not
// the defaults, "break 400ms", "mark name", "phoneme [ph] text".
std::string Describe(const std::vector<SsmlSegment>& segments) {
  std::ostringstream out;
  for (const SsmlSegment& segment : segments) {
    // Tells the first segment by its address, which works because the loop variable is a reference
    // into the vector; a copy would never match front().
    if (&segment != &segments.front()) out << " | ";
    switch (segment.kind) {
      case Kind::kText:
        out << '"' << segment.text.text() << '"';
        break;
      case Kind::kBreak:
        // This continue acts on the for loop, not the switch, so the rate and language suffixes
        // below are skipped. Expectations for breaks and marks therefore say nothing about the
        // rate or language those segments carry.
        out << "break " << segment.pause.count() << "ms";
        continue;
      case Kind::kMark:
        out << "mark " << segment.mark;
        continue;
      case Kind::kPhoneme:
        out << "phoneme [" << segment.phonemes << "] \"" << segment.text.text() << '"';
        break;
    }
    // An exact comparison, so a rate that came out a hair off 1 would still add a suffix and fail
    // the case.
    if (segment.rate != 1.0) out << " rate=" << segment.rate;
    if (!segment.language.empty()) out << " lang=" << segment.language;
  }
  return out.str();
}

// Parses under the default limits. A described segment begins with a quote, "break", "mark" or
// "phoneme", and an empty list gives "", so a result starting with "error: " can't be mistaken for
// an accepted text.
std::string DescribeParse(std::string_view ssml) {
  tts::Result<std::vector<SsmlSegment>> segments = ParseSsml(ssml);
  if (!segments.ok()) return "error: " + segments.error().reason();
  return Describe(*segments);
}

// Compares the complete segment list, so an extra, missing or wrongly split segment fails a case
// just as wrong words do.
TEST(Ssml, ReadsEachElement) {
  struct Case {
    std::string_view ssml, segments;
  };
  for (const Case& test : {
           // Edge pauses and breaks merge by taking the longer: 400 against 2000 gives 2000, 400
           // against 100 gives 400. A break of strength none still splits the text, as a 0ms
           // segment, and a written break at the very end is kept although an edge pause there is
           // dropped. 0.5ms comes out as 1ms, not 0. An x-fast inside x-slow gives 2 rather than
           // 0.5 * 2 = 1, since inner rates replace. "default" and "100%" are both 1, so "d" and "
           // e" join into one segment.
           Case{"<speak>Hello world</speak>", R"("Hello world")"},
           Case{"<speak/>", ""},
           Case{R"(<?xml version="1.0" encoding="ISO-8859-1"?>
                <speak version="1.1" xmlns="http://www.w3.org/2001/10/synthesis"
                  xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
                  xsi:schemaLocation="http://www.w3.org/2001/10/synthesis synthesis.xsd" xml:lang="en-US">Hi</speak>)",
                R"("Hi" lang=en-US)"},
           // Sentence and paragraph edges pause between what they part, merged
           // with a break next to them, never at the start or the end.
           Case{"<speak><p><s>One.</s><s>Two.</s></p><p>Three.</p></speak>",
                R"("One." | break 400ms | "Two." | break 700ms | "Three.")"},
           Case{R"(<speak><s>a</s><break time="2s"/><s>b</s><break time="100ms"/><s>c</s></speak>)",
                R"("a" | break 2000ms | "b" | break 400ms | "c")"},
           Case{R"(<speak>a<break time="300ms"/>b<break time="1.5s"/>c<break strength="x-strong"/>d<break/>)"
                R"(e<break strength="none"/>f<break time="250ms" strength="strong"/>g<break time="0.5ms"/></speak>)",
                R"("a" | break 300ms | "b" | break 1500ms | "c" | break 1000ms | "d" | break 400ms | )"
                R"("e" | break 0ms | "f" | break 250ms | "g" | break 1ms)"},
           Case{R"(<speak>a <emphasis level="strong">big</emphasis> deal, big<emphasis>ger</emphasis></speak>)",
                R"("a big deal, bigger")"},
           Case{R"(<speak>the <say-as interpret-as="characters">NASA</say-as> site <say-as )"
                R"(interpret-as="spell-out" format="x">é&amp;</say-as></speak>)",
                R"("the N A S A site é &")"},
           Case{R"(<speak>call <say-as interpret-as="digits"> 4 2&#48; </say-as>now</speak>)",
                R"("call four two zero now")"},
           Case{R"(<speak xml:lang="en-GB">I have <say-as interpret-as="cardinal">1,234</say-as> cats, the )"
                R"(<say-as interpret-as="ordinal"> 21st </say-as>on <say-as interpret-as="date">2026-12-17</say-as> )"
                R"(at <say-as interpret-as="time">3:45 pm</say-as>: <say-as interpret-as="telephone">555-1234</say-as>)"
                R"(</speak>)",
                R"("I have one thousand two hundred thirty-four cats, the twenty-first on December seventeenth, )"
                R"(twenty twenty-six at three forty-five P M: five five five, one two three four" lang=en-GB)"},
           Case{R"(<speak>the <sub alias=" World  Wide Web ">WWW</sub>, <sub alias="x"/></speak>)",
                R"("the World Wide Web, x")"},
           Case{R"(<speak>say <phoneme alphabet="ipa" ph="təˈmeɪtoʊ"> to mato </phoneme> and )"
                R"(<phoneme ph="a"/></speak>)",
                R"("say" | phoneme [təˈmeɪtoʊ] "to mato" | "and" | phoneme [a] "")"},
           Case{R"(<speak>a <prosody rate="slow">b</prosody> <prosody rate="150%">c</prosody>)"
                R"(<prosody rate="default">d</prosody><prosody rate="100%"> e</prosody></speak>)",
                R"("a" | "b" rate=0.75 | "c" rate=1.5 | "d e")"},
           Case{R"(<speak><prosody rate="x-slow">a <prosody rate="x-fast">b</prosody> c</prosody></speak>)",
                R"("a" rate=0.5 | "b" rate=2 | "c" rate=0.5)"},
           Case{R"(<speak xml:lang="en-US">Hello <lang xml:lang="fr-FR">bonjour</lang> there)"
                R"(<p xml:lang="de">Hallo</p></speak>)",
                R"("Hello" lang=en-US | "bonjour" lang=fr-FR | "there" lang=en-US | break 700ms | "Hallo" lang=de)"},
           Case{R"(<speak><p><s><prosody rate="fast">quick <lang xml:lang="de">schnell</lang></prosody> )"
                R"(done</s></p></speak>)",
                R"("quick" rate=1.5 | "schnell" rate=1.5 lang=de | "done")"},
           Case{R"(<speak>a<mark name="here"/> b <mark name="there"></mark></speak>)",
                R"("a" | mark here | "b" | mark there)"},
           Case{"<speak>AT&amp;T &lt;3 &quot;&apos;&gt; &#65;&#x42; caf&#xE9;</speak>", R"("AT&T <3 "'> AB café")"},
           Case{"<speak>a<!-- not <spoken> --> b<![CDATA[ <c> & ]]>d<?pi x?>e</speak>", R"("a b <c> & de")"},
           Case{"<speak>\n\t  Hello \r\n\t world&#10;&#32;again  \n</speak>", R"("Hello world again")"},
       }) {
    SCOPED_TRACE(test.ssml);
    EXPECT_EQ(DescribeParse(test.ssml), test.segments);
  }
}

// Looks up some spoken words, asks the segment for their source range and compares the bytes cut
// from the SSML with the expected ones.
TEST(Ssml, MapsEachWordToItsOwnBytes) {
  struct Case {
    std::string_view ssml, spoken, source;
  };
  for (const Case& test : {
           // A range runs from the start of its first word's source to the end of its last, so
           // "big world" takes in the closing tag between them, and "a<c>" the CDATA opening but
           // not its end. Spaces added by spelling out have no bytes of their own: "N A S" maps to
           // "NAS". In digits each word keeps its own digit, so "two" maps to "2", while a sub or
           // ordinal reading maps as a whole to the trimmed content: "Wide" to "WWW", "first" to
           // "21st".
           Case{"<speak><s>Hello <emphasis>big</emphasis>\n  world</s></speak>", "world", "world"},
           Case{"<speak><s>Hello <emphasis>big</emphasis>\n  world</s></speak>", "big world",
                "big</emphasis>\n  world"},
           Case{"<speak>\n<p>\n  one\n  two</p></speak>", "two", "two"},
           Case{"<speak>AT&amp;T and caf&#xE9;</speak>", "AT&T", "AT&amp;T"},
           Case{"<speak>AT&amp;T and caf&#xE9;</speak>", "é", "&#xE9;"},
           Case{"<speak>a<![CDATA[<c>]]></speak>", "a<c>", "a<![CDATA[<c>"},
           Case{R"(<speak>the <say-as interpret-as="characters">NASA</say-as></speak>)", "N A S", "NAS"},
           Case{R"(<speak><say-as interpret-as="digits">12</say-as></speak>)", "two", "2"},
           Case{R"(<speak>the <sub alias="World Wide Web"> WWW </sub></speak>)", "Wide", "WWW"},
           Case{"<speak>the <say-as interpret-as=\"ordinal\">\n 21st </say-as></speak>", "first", "21st"},
           Case{R"(<speak>x <phoneme ph="təˈmeɪtoʊ">tomato</phoneme></speak>)", "tomato", "tomato"},
       }) {
    SCOPED_TRACE(test.ssml);
    tts::Result<std::vector<SsmlSegment>> segments = ParseSsml(test.ssml);
    // Has to be an ASSERT, since the loop below dereferences the result.
    ASSERT_TRUE(segments.ok()) << segments.error().text();
    bool found = false;
    for (const SsmlSegment& segment : *segments) {
      // The first segment holding the words decides the case, so the words in the table must not
      // turn up earlier in the same text.
      const size_t at = segment.text.text().find(test.spoken);
      if (at == std::string::npos) continue;
      // Offsets into the spoken text go in and a begin and end in the SSML come out. The end is
      // exclusive, hence end - begin as the length.
      const auto [begin, end] = segment.text.SourceOf(at, at + test.spoken.size());
      EXPECT_EQ(test.ssml.substr(begin, end - begin), test.source);
      found = true;
      break;
    }
    // Without this a case whose words are found in no segment would pass, having compared nothing.
    EXPECT_TRUE(found) << "no segment says " << test.spoken << ": " << Describe(*segments);
  }
}

// Messages are compared whole, so a change of wording, quoting or position in the parser has to be
// made here too.
TEST(Ssml, RefusesWhatItDoesNotRead) {
  struct Case {
    std::string_view ssml, message;
  };
  for (
      const Case& test : {
          // The place given is where the offending element's opening tag starts: "<speak>" is 7
          // characters and "Some text here " 15, so <audio> is at column 23. Columns count
          // characters, not bytes: before <foo> stand four spaces, "ça" and a space, 7 characters
          // in 8 bytes, which gives column 8. A blank ph counts as a missing one. In the last case
          // the digits before the é are kept and the é, two bytes in UTF-8, is dropped whole, so
          // the cut doesn't leave half a character in the message.
          Case{R"(<speak>Some text here <audio src="x.wav"/></speak>)",
               "SSML: unsupported element <audio> at line 1, column 23"},
          Case{R"(<speak><voice name="x">hi</voice></speak>)", "SSML: unsupported element <voice> at line 1, column 8"},
          Case{"<speak>\n  <p>\n    ça <foo/></p></speak>", "SSML: unsupported element <foo> at line 3, column 8"},
          Case{R"(<speak xmlns:x="urn:x"><x:p>hi</x:p></speak>)",
               "SSML: unsupported element <x:p> at line 1, column 24"},
          Case{"<p>hi</p>", "SSML: the root element must be <speak>, not <p> (line 1, column 1)"},
          Case{"<speak><s><speak/></s></speak>", "SSML: <speak> inside another element at line 1, column 11"},
          Case{R"(<speak version="2.0"/>)",
               R"(SSML: <speak version="2.0">: version must be 1.0 or 1.1 (line 1, column 1))"},
          Case{R"(<speak><break time="abc"/></speak>)",
               R"(SSML: <break time="abc">: time must be like 300ms or 1.5s (line 1, column 8))"},
          Case{R"(<speak><break time="-1s"/></speak>)",
               R"(SSML: <break time="-1s">: time must be like 300ms or 1.5s (line 1, column 8))"},
          Case{R"(<speak><break time="10.5s"/></speak>)",
               R"(SSML: <break time="10.5s">: time must be at most 10000ms (line 1, column 8))"},
          Case{R"(<speak><break strength="loud"/></speak>)",
               R"(SSML: <break strength="loud">: strength must be none, x-weak, weak, medium, strong or x-strong )"
               R"((line 1, column 8))"},
          Case{R"(<speak><break foo="1"/></speak>)",
               R"(SSML: <break foo="1">: this attribute is not supported (line 1, column 8))"},
          Case{"<speak><break>x</break></speak>", "SSML: <break> must be empty (line 1, column 8)"},
          Case{R"(<speak><prosody pitch="high">x</prosody></speak>)",
               R"(SSML: <prosody pitch="high">: this attribute is not supported (line 1, column 8))"},
          Case{
              R"(<speak><prosody rate="fastest">x</prosody></speak>)",
              R"(SSML: <prosody rate="fastest">: rate must be x-slow to x-fast, default or like 80% (line 1, column 8))"},
          Case{R"(<speak><prosody rate="1000%">x</prosody></speak>)",
               R"(SSML: <prosody rate="1000%">: rate must be from 25% to 400% (line 1, column 8))"},
          Case{"<speak><prosody>x</prosody></speak>", "SSML: <prosody>: needs the rate attribute (line 1, column 8)"},
          Case{R"(<speak><emphasis level="max">x</emphasis></speak>)",
               R"(SSML: <emphasis level="max">: level must be strong, moderate, none or reduced (line 1, column 8))"},
          Case{R"(<speak><say-as interpret-as="bogus">x</say-as></speak>)",
               R"(SSML: <say-as interpret-as="bogus">: interpret-as must be characters, spell-out, digits, )"
               R"(cardinal, ordinal, date, time or telephone (line 1, column 8))"},
          Case{R"(<speak><say-as interpret-as="digits">12a</say-as></speak>)",
               R"(SSML: <say-as interpret-as="digits">: "12a" is not digits (line 1, column 8))"},
          Case{R"(<speak><say-as interpret-as="date">32/13/2020</say-as></speak>)",
               R"(SSML: <say-as interpret-as="date">: "32/13/2020" is not a date (line 1, column 8))"},
          Case{R"(<speak><say-as interpret-as="cardinal">twelve</say-as></speak>)",
               R"(SSML: <say-as interpret-as="cardinal">: "twelve" is not a cardinal number (line 1, column 8))"},
          Case{R"(<speak><say-as interpret-as="telephone"></say-as></speak>)",
               R"(SSML: <say-as interpret-as="telephone">: "" is not a telephone number (line 1, column 8))"},
          Case{R"(<speak><lang xml:lang="fr-FR"><say-as interpret-as="digits">12</say-as></lang></speak>)",
               R"(SSML: <say-as interpret-as="digits">: read only in English, not in fr-FR (line 1, column 31))"},
          Case{R"(<speak><say-as detail="2" interpret-as="digits">1</say-as></speak>)",
               R"(SSML: <say-as detail="2">: this attribute is not supported (line 1, column 8))"},
          Case{"<speak><say-as>1</say-as></speak>",
               "SSML: <say-as>: needs the interpret-as attribute (line 1, column 8)"},
          Case{"<speak><sub>WWW</sub></speak>", "SSML: <sub>: needs the alias attribute (line 1, column 8)"},
          Case{R"(<speak><sub alias="x">a <break/></sub></speak>)",
               "SSML: <sub> may hold only text, not <break> (line 1, column 25)"},
          Case{R"(<speak><phoneme alphabet="x-sampa" ph="a">a</phoneme></speak>)",
               R"(SSML: <phoneme alphabet="x-sampa">: the only alphabet is ipa (line 1, column 8))"},
          Case{R"(<speak><phoneme ph=" ">a</phoneme></speak>)",
               "SSML: <phoneme>: needs the ph attribute (line 1, column 8)"},
          Case{"<speak><lang>x</lang></speak>", "SSML: <lang>: needs the xml:lang attribute (line 1, column 8)"},
          Case{R"(<speak><s xml:lang="en_US!">x</s></speak>)",
               R"(SSML: <s xml:lang="en_US!">: not a language tag like en-US (line 1, column 8))"},
          Case{"<speak><mark/></speak>", "SSML: <mark>: needs the name attribute (line 1, column 8)"},
          Case{R"(<speak><mark name="m">x</mark></speak>)", "SSML: <mark> must be empty (line 1, column 8)"},
          // A client's long value is cut short in the message.
          Case{R"(<speak><mark nom="0123456789012345678901234567890123456789é123"/></speak>)",
               R"(SSML: <mark nom="0123456789012345678901234567890123456789...">: this attribute is not supported )"
               R"((line 1, column 8))"},
      }) {
    SCOPED_TRACE(test.ssml);
    tts::Result<std::vector<SsmlSegment>> segments = ParseSsml(test.ssml);
    // The streamed part is evaluated only when the assertion fails, that is when segments is ok,
    // so dereferencing it here is valid.
    ASSERT_FALSE(segments.ok()) << Describe(*segments);
    EXPECT_EQ(segments.error().code(), tts::StatusCode::kInvalidArgument);
    EXPECT_EQ(segments.error().reason(), test.message);
  }
}

// The wording after the place comes from libxml2, so it is searched for a telling fragment instead
// of being compared whole.
TEST(Ssml, RefusesMalformedXmlSayingWhereAndWhat) {
  struct Case {
    std::string_view ssml, where, what;
  };
  for (const Case& test : {
           // The column is where the parser stopped, often just past the trouble:
           // "<speak><p>hello</speak>" has 23 characters and the mismatch is reported at 24. In
           // "&amp b" it is column 14, where the semicolon was due. In the last case 0xC3 opens a
           // two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
           Case{"<speak><p>hello</speak>", "line 1, column 24", "mismatch: p line 1 and speak"},
           Case{"<speak>\n<p>hello", "line 2, column 9", "tag p line 2"},
           Case{"hello <speak>hi</speak>", "line 1, column 1", "Start tag expected"},
           Case{"<speak>hi</speak> bye", "line 1, column 19", "Extra content at the end of the document"},
           Case{"<speak>caf&eacute;</speak>", "line 1, column 19", "Entity 'eacute' not defined"},
           Case{"<speak><break time=300ms/></speak>", "line 1, column 20", "AttValue"},
           Case{"<speak>a &amp b</speak>", "line 1, column 14", "EntityRef"},
           Case{"<speak>\xC3\x28</speak>", "line 1, column 8", "not proper UTF-8"},
       }) {
    SCOPED_TRACE(test.ssml);
    tts::Result<std::vector<SsmlSegment>> segments = ParseSsml(test.ssml);
    ASSERT_FALSE(segments.ok()) << Describe(*segments);
    EXPECT_EQ(segments.error().code(), tts::StatusCode::kInvalidArgument);
    const std::string message = segments.error().reason();
    // The ": " after the place closes the column number, so an expected column 2 could not pass
    // for column 24.
    EXPECT_TRUE(message.starts_with("SSML: malformed XML at " + std::string(test.where) + ": ")) << message;
    EXPECT_NE(message.find(test.what), std::string::npos) << message;
  }
}

// Whatever the text, a refusal is the client's fault, never a source map
// gone astray, and what is accepted maps back to the bytes it came from.
TEST(Ssml, MutatedTextsAreReadOrRefusedNeverMisplaced) {
  // Between them the seeds hold entities, character references, CDATA, a comment, nested rates and
  // languages, and readings, so edits can land next to many kinds of source mapping.
  const std::vector<std::string_view> seeds = {
      R"(<?xml version="1.0"?><speak xml:lang="en"><p><s>One &amp; <emphasis>two</emphasis></s></p>)"
      R"(<break time="1s"/><prosody rate="slow">three <lang xml:lang="fr">quatre</lang></prosody></speak>)",
      R"(<speak>a<!-- c --> <![CDATA[b <c>]]> <say-as interpret-as="characters">NASA</say-as> )"
      R"(<sub alias="x y">z</sub> <phoneme ph="a">b</phoneme><mark name="m"/> caf&#xE9;&#10;end</speak>)",
  };
  // Pieces of markup that open, close or unbalance something, mixed with harmless ones such as a
  // space or a whole reference, so that some of the edited texts remain valid.
  const std::vector<std::string_view> snippets = {
      "<",     ">",    "&", "&amp;", "\"",       "'",   "</s>",  "<s>",  "<![CDATA[x]]>", "<!--c-->",
      "&#65;", "\r\n", " ", "/",     "\xC3\xA9", "]]>", "<?p?>", "<p/>", "x=\"1\"",       "&#x20;"};
  // The fixed seed makes each run of a build try the same 4000 texts, so a failure can be
  // repeated.
  std::mt19937 random(20240601);
  int accepted = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string ssml(seeds[i % seeds.size()]);
    // One or two edits per text. More would leave fewer texts valid, and the mapping checks below
    // run only on accepted ones.
    for (int edits = 1 + random() % 2; edits > 0; --edits) {
      // The position may equal the size: insert then appends, and erase removes nothing. Edits
      // work on bytes, so a second one can split the two-byte é a first one inserted.
      const size_t at = random() % (ssml.size() + 1);
      switch (random() % 3) {
        case 0:
          ssml.erase(at, 1 + random() % 4);
          break;
        case 1:
          ssml.insert(at, snippets[random() % snippets.size()]);
          break;
        default:
          // Copies up to 12 bytes from elsewhere in the text, which can duplicate tags or parts of
          // them. substr returns a separate string, so inserting it into its own source is fine.
          // The size is never zero here, as an earlier edit removes at most 4 bytes of a much
          // longer seed.
          ssml.insert(at, ssml.substr(random() % ssml.size(), 1 + random() % 12));
      }
    }
    SCOPED_TRACE(ssml);
    tts::Result<std::vector<SsmlSegment>> segments = ParseSsml(ssml);
    if (!segments.ok()) {
      // An error of another code would mean that the parser itself failed, not that it judged the
      // text to be bad.
      ASSERT_EQ(segments.error().code(), tts::StatusCode::kInvalidArgument) << segments.error().text();
      ASSERT_TRUE(segments.error().reason().starts_with("SSML: ")) << segments.error().text();
      continue;
    }
    ++accepted;
    for (const SsmlSegment& segment : *segments) {
      if (segment.kind == Kind::kText) {
        ASSERT_FALSE(segment.text.text().empty());
      }
      for (const SpokenText::Part& part : segment.text.parts()) {
        // Checked before the substr calls below, and for non-verbatim parts it is the one check
        // made.
        ASSERT_LE(part.source_end, ssml.size());
        // A part that isn't verbatim, such as a decoded reference or a reading, is spoken
        // differently from how it is written, so its bytes can't be compared.
        if (!part.verbatim) continue;
        // The same stretch cut from the SSML and from the spoken text must match byte for byte; an
        // offset wrong by one shows up here.
        ASSERT_EQ(ssml.substr(part.source_begin, part.source_end - part.source_begin),
                  segment.text.text().substr(part.spoken_begin, part.spoken_end - part.spoken_begin));
      }
    }
  }
  // Enough of them still read to have tested the map.
  EXPECT_GT(accepted, 250);
}

TEST(Ssml, RefusesAnyDoctypeAtOnce) {
  // Ten levels of ten: a billion "lol"s were the entities ever expanded.
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE speak [\n  <!ENTITY lol0 \"lol\">\n";
  // Each entity is ten references to the one before: lol1 is 10 "lol"s, lol2 is 100, and lol9 is
  // 10^9, about 3 GB of text from a document of well under a kilobyte.
  for (int i = 1; i < 10; ++i) {
    bomb += "  <!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&lol" + std::to_string(i - 1) + ";";
    bomb += "\">\n";
  }
  bomb += "]>\n<speak>&lol9;</speak>";
  struct Case {
    std::string_view ssml, message;
  };
  for (const Case& test : {
           // In the second case &xxe; is undefined, yet the message is about the DOCTYPE, so the
           // refusal comes before the body's references matter. In the third, the "<!DOCTYPE"
           // inside the comment must not count: the comment and the space after it take 19
           // characters, and the real declaration is reported at column 20.
           Case{bomb, "SSML: a DOCTYPE is not allowed (line 2, column 1)"},
           Case{R"(<!DOCTYPE speak SYSTEM "file:///etc/passwd"><speak>&xxe;</speak>)",
                "SSML: a DOCTYPE is not allowed (line 1, column 1)"},
           Case{"<!-- <!DOCTYPE --> <!DOCTYPE speak><speak>hi</speak>",
                "SSML: a DOCTYPE is not allowed (line 1, column 20)"},
       }) {
    SCOPED_TRACE(test.ssml);
    tts::Result<std::vector<SsmlSegment>> segments = ParseSsml(test.ssml);
    ASSERT_FALSE(segments.ok()) << Describe(*segments);
    EXPECT_EQ(segments.error().reason(), test.message);
  }
}

TEST(Ssml, BoundsNestingAndSize) {
  // Builds <speak> around the given number of nested <emphasis> elements, so levels + 1 elements
  // are open at the deepest point.
  auto nested = [](int levels) {
    std::string ssml = "<speak>";
    for (int i = 0; i < levels; ++i) ssml += "<emphasis>";
    ssml += "deep";
    for (int i = 0; i < levels; ++i) ssml += "</emphasis>";
    return ssml + "</speak>";
  };
  // <speak> is the first of the 32 levels allowed.
  EXPECT_EQ(DescribeParse(nested(31)), R"("deep")");
  // The column is that of the first element over the limit: 7 characters of <speak> and 31 tags of
  // 10 make 317, so the 32nd <emphasis> starts at 318.
  EXPECT_EQ(DescribeParse(nested(32)),
            "error: SSML: <emphasis> nested too deeply (more than 32 levels) at line 1, column 318");
  // With a limit of 2, <speak> and <s> use up the depth and the third element is refused, which
  // shows that the caller's limit is used and quoted in the message.
  SsmlLimits shallow;
  shallow.max_depth = 2;
  tts::Result<std::vector<SsmlSegment>> segments = ParseSsml("<speak><s><emphasis>x</emphasis></s></speak>", shallow);
  ASSERT_FALSE(segments.ok());
  EXPECT_EQ(segments.error().reason(), "SSML: <emphasis> nested too deeply (more than 2 levels) at line 1, column 11");

  // Far deeper than any limit of ours: libxml2's own stops the parse.
  EXPECT_TRUE(DescribeParse(nested(3000)).starts_with("error: SSML: malformed XML at line 1"))
      << DescribeParse(nested(3000)).substr(0, 200);

  std::string big = "<speak>";
  // Fills up to exactly the limit: 65536 less 7 for the opening tag and 8 for the closing one
  // leaves 65521 letters.
  big.append(64 * 1024 - big.size() - 8, 'a');
  big += "</speak>";
  ASSERT_EQ(big.size(), 64u * 1024);
  ASSERT_TRUE(ParseSsml(big).ok());
  // Puts one space right after <speak>. It would be trimmed from the spoken text, but the limit
  // counts the bytes of the SSML, so 65537 is one too many.
  big.insert(7, " ");
  EXPECT_EQ(DescribeParse(big), "error: SSML: the text is 65537 bytes, more than the limit of 65536");
  SsmlLimits small;
  small.max_bytes = 10;
  segments = ParseSsml("<speak>hi</speak>", small);
  ASSERT_FALSE(segments.ok());
  EXPECT_EQ(segments.error().reason(), "SSML: the text is 17 bytes, more than the limit of 10");
}

// libxml2 by default writes parse errors to stderr, which would put a client's mistakes into the
// server's output. The three texts fail in different ways, and each must report through the
// returned error alone.
TEST(Ssml, PrintsNothingOfItsOwn) {
  // The capture lasts until GetCapturedStderr. The checks between are EXPECTs, because a failing
  // ASSERT would return early and leave stderr captured.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ParseSsml("<speak><p>unclosed</speak>").ok());
  EXPECT_FALSE(ParseSsml("<!DOCTYPE speak [<!ENTITY a \"b\">]><speak>&a;</speak>").ok());
  EXPECT_FALSE(ParseSsml("<speak>&undefined;</speak>").ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Ssml, ParsesOnManyThreadsAtOnce) {
  struct Case {
    std::string ssml, expected;
  };
  // One text that is accepted and three refused for different reasons, so that threads go through
  // success and error handling side by side. An error message leaking from one parse into another
  // would show as a wrong string.
  const std::vector<Case> cases = {
      {R"(<speak xml:lang="en"><s>One <prosody rate="slow">two</prosody></s><break time="1s"/>three</speak>)",
       R"("One" lang=en | "two" rate=0.75 lang=en | break 1000ms | "three" lang=en)"},
      {"<speak><p>unclosed</speak>",
       "error: SSML: malformed XML at line 1, column 27: Opening and ending tag "
       "mismatch: p line 1 and speak"},
      {"<!DOCTYPE speak [<!ENTITY a \"b\">]><speak>&a;</speak>",
       "error: SSML: a DOCTYPE is not allowed (line 1, column 1)"},
      {R"(<speak>a<audio/></speak>)", "error: SSML: unsupported element <audio> at line 1, column 9"},
  };
  // Runs each case on one thread first, so a mismatch counted later points to the threads and not
  // to the expectation.
  for (const Case& test : cases) ASSERT_EQ(DescribeParse(test.ssml), test.expected);
  // Counted atomically because eight threads may add to it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. The rest is by
    // reference, which holds because the threads are joined before cases and wrong go out of
    // scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Starting at t staggers the threads, so neighbours tend to parse different texts at the
        // same moment. With 200 rounds over 4 cases each thread parses each text 50 times.
        const Case& test = cases[(t + i) % cases.size()];
        if (DescribeParse(test.ssml) != test.expected) ++wrong;
      }
    });
  }
  // Joining comes before reading the count, so it is final, and before the vector is destroyed,
  // since destroying a joinable std::thread ends the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Ssml, LooksLikeSsmlOnlyWhenItStartsWithSpeak) {
  struct Case {
    std::string_view text;
    bool ssml;
  };
  for (const Case& test : {
           // The name has to end after "speak": "<speaker>" is no match, though "<speak" cut off
           // at the end of the text is. Leading whitespace, a UTF-8 byte order mark (EF BB BF) and
           // a complete XML declaration are skipped, but a declaration that never closes gives
           // false. Unclosed elements still give true, as validity is left to ParseSsml.
           Case{"<speak>hi</speak>", true},
           Case{"  \n\t<speak xml:lang=\"en\">", true},
           Case{"<?xml version=\"1.0\"?>\n<speak/>", true},
           Case{"\xEF\xBB\xBF<speak>", true},
           Case{"<speak", true},
           Case{"<speaker>hi</speaker>", false},
           Case{"hello <speak>", false},
           Case{"<?xml version=\"1.0\"", false},
           Case{"<p><speak/></p>", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(LooksLikeSsml(test.text), test.ssml);
  }
}

}  // namespace
}  // namespace tts_server
