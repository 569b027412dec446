// Release notes from Markdown to the attributed text of the notes view:
// text, line layout, and the font and colour of the runs that carry meaning.

#include "ReleaseNotes.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace kelvo::notes;

namespace
{

const juce::Colour textColour { 0xFFDADADA };
const juce::Colour codeColour { 0xFFB4C8DA };
const juce::Colour linkColour { 0xFFE9A23B };
const NotesStyle style { textColour, codeColour, linkColour, 12.5f };

juce::String utf8 (const char* bytes) { return juce::String::fromUTF8 (bytes); }

// How a run is drawn, as far as the reader can tell.
struct Drawn
{
    int fontStyle = juce::Font::plain;
    bool monospaced = false;
    juce::Colour colour = textColour;
    float height = 12.5f;
};

const Drawn plain {};
const Drawn bold { juce::Font::bold };
const Drawn italic { juce::Font::italic };
const Drawn boldItalic { juce::Font::bold | juce::Font::italic };
const Drawn code { juce::Font::plain, true, codeColour };
const Drawn link { juce::Font::plain, false, linkColour };
const Drawn heading1 { juce::Font::bold, false, textColour, 17.0f };
const Drawn heading2 { juce::Font::bold, false, textColour, 14.5f };

// The style of the face the font is drawn with, which is not always the one
// asked for: a family without a face of that name is drawn in its regular one.
int drawnStyleOf (const juce::Font& font)
{
    const auto face = font.getTypefacePtr();
    const auto name = face != nullptr ? face->getStyle() : juce::String();
    const auto italic = name.containsWholeWordIgnoreCase ("Italic") || name.containsWholeWordIgnoreCase ("Oblique");
    return (name.containsWholeWordIgnoreCase ("Bold") ? juce::Font::bold : 0) | (italic ? juce::Font::italic : 0);
}

bool monospaced (const juce::Font& font)
{
    return font.getTypefaceName() == juce::Font::getDefaultMonospacedFontName();
}

// The one run that covers all of the first `piece` in the text; empty when the
// piece is missing or split over runs.
std::optional<Drawn> drawnAs (const FormattedNotes& notes, const juce::String& piece)
{
    const auto start = notes.text().indexOf (piece);

    if (start < 0)
        return {};

    int runStart = 0;

    for (const auto& run : notes.runs)
    {
        const auto runEnd = runStart + run.text.length();

        if (start < runEnd)
        {
            if (runEnd < start + piece.length())
                return {};

            return Drawn { drawnStyleOf (run.font), monospaced (run.font), run.colour, run.font.getHeight() };
        }

        runStart = runEnd;
    }

    return {};
}

void expectDrawn (const FormattedNotes& text, const juce::String& piece, const Drawn& expected,
                  const juce::String& context)
{
    const auto drawn = drawnAs (text, piece);
    ASSERT_TRUE (drawn.has_value()) << context << ": no single run for \"" << piece << "\"";
    EXPECT_EQ (drawn->fontStyle, expected.fontStyle) << context << ": " << piece;
    EXPECT_EQ (drawn->monospaced, expected.monospaced) << context << ": " << piece;
    EXPECT_EQ (drawn->colour, expected.colour) << context << ": " << piece;
    EXPECT_FLOAT_EQ (drawn->height, expected.height) << context << ": " << piece;
}

struct Case
{
    const char* name;
    juce::String markdown;
    juce::String text;
    std::vector<std::pair<juce::String, Drawn>> runs;
};

TEST (Notes, MarkdownBecomesFormattedText)
{
    const Case cases[] {
        { "headings", "# Kelvo 0.9\nFaster mixer.\n## What's new\n### Fixes\n#### Also\ntext",
          "Kelvo 0.9\n\nFaster mixer.\n\nWhat's new\n\nFixes\n\nAlso\n\ntext",
          { { "Kelvo 0.9", heading1 }, { "Faster mixer.", plain }, { "What's new", heading2 },
            { "Fixes", heading2 }, { "Also", heading2 }, { "text", plain } } },
        { "emphasis", "Some *soft*, **hard**, ***both*** and ~~gone~~ words.",
          "Some soft, hard, both and gone words.",
          { { "soft", italic }, { "hard", bold }, { "both", boldItalic }, { " and gone words.", plain } } },
        { "code", "Run `kelvo --scan` now.\n\n```sh\nline 1\n\n  line 3\n```\nAfter.",
          "Run kelvo --scan now.\n\nline 1\n\n  line 3\n\nAfter.",
          { { "kelvo --scan", code }, { "line 1", code }, { "  line 3", code }, { "After.", plain } } },
        { "indented code", "Paragraph.\n\n    make demo\n", "Paragraph.\n\nmake demo", { { "make demo", code } } },
        { "bullets and numbers", "- one\n- two\n\n1. first\n2. second\n\n3) three\n4) four",
          utf8 ("\xe2\x80\xa2 one\n\xe2\x80\xa2 two\n\n1. first\n2. second\n\n3) three\n4) four"),
          { { "one", plain }, { "2. ", plain } } },
        { "loose list", "- one\n\n- two", utf8 ("\xe2\x80\xa2 one\n\n\xe2\x80\xa2 two"), {} },
        { "nested lists", "- outer\n  - inner\n    1. deep\n    2. deeper\n- next",
          utf8 ("\xe2\x80\xa2 outer\n    \xe2\x97\xa6 inner\n        1. deep\n        2. deeper\n\xe2\x80\xa2 next"), {} },
        { "task list", "- [x] done\n- [ ] to do", utf8 ("\xe2\x98\x91 done\n\xe2\x98\x90 to do"), {} },
        { "list item lines", "- first line\n  second line\n- next",
          utf8 ("\xe2\x80\xa2 first line\n    second line\n\xe2\x80\xa2 next"), {} },
        { "links", "See [the guide](https://example.com/guide), https://kelvo.example/a or www.kelvo.example.",
          "See the guide, https://kelvo.example/a or www.kelvo.example.",
          { { "the guide", link }, { "https://kelvo.example/a", link }, { "www.kelvo.example", link },
            { ", ", plain } } },
        { "image and raw HTML", "![Mixer screenshot](mixer.png)\n\n<div align=\"center\">\n<b>hi</b>\n</div>\n\nAfter <br> inline.",
          "Mixer screenshot\n\nAfter  inline.", { { "Mixer screenshot", plain } } },
        { "table", "| Key | Does |\n|---|:-:|\n| Space | Play |\n| R | *Record* |",
          "Key   Does\nSpace   Play\nR   Record",
          { { "Key", bold }, { "Does", bold }, { "Space", plain }, { "Record", italic } } },
        { "quote and rule", "> Quoted\n> words\n\n---\n\nAfter",
          utf8 ("    Quoted\n    words\n\n\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
                "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
                "\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80"
                "\xe2\x94\x80\xe2\x94\x80\n\nAfter"), {} },
        { "entities", "Tom &amp; Jerry &#169; &#x1F3B9; &bogus;", utf8 ("Tom & Jerry \xc2\xa9 \xf0\x9f\x8e\xb9 &bogus;"), {} },
        { "blank lines at the ends", "\n\n\nFirst line\nsame paragraph\n\n\n\n**Second**\n\n\n",
          "First line\nsame paragraph\n\nSecond", { { "Second", bold } } },
        { "nesting", "**bold `code` and [*em link*](https://x.example)**\n\n> ## Quoted heading\n> - with **bold _and italic_**",
          utf8 ("bold code and em link\n\n    Quoted heading\n\n    \xe2\x80\xa2 with bold and italic"),
          { { "bold ", bold }, { "code", { juce::Font::bold, true, codeColour } },
            { "em link", { juce::Font::bold | juce::Font::italic, false, linkColour } },
            { "Quoted heading", heading2 }, { "and italic", boldItalic } } },
        // Unclosed markers stay as written; an unclosed fence runs to the end.
        { "malformed", "# Title\n**open and [broken](link\n\n```\nnever closed",
          "Title\n\n**open and [broken](link\n\nnever closed",
          { { "Title", heading1 }, { "**open and [broken](link", plain }, { "never closed", code } } },
        // No Markdown at all: exactly as written, spacing and all.
        { "plain text", "Faster mixer.\nNew meters.\n\n\n  Two spaces in.\nTom & Jerry < 3 \\o/\n",
          "Faster mixer.\nNew meters.\n\n\n  Two spaces in.\nTom & Jerry < 3 \\o/\n",
          { { "Faster mixer.\nNew meters.\n\n\n  Two spaces in.", plain } } },
        { "raw HTML only", "<p align=\"center\">\n<img src=\"logo.png\">\n</p>", "<p align=\"center\">\n<img src=\"logo.png\">\n</p>",
          { { "<img", plain } } },
        { "empty", "", "", {} },
        // A surrogate isn't a character: each of its three bytes becomes U+FFFD.
        { "surrogate", "a" + juce::String::charToString (0xD800) + " **b**",
          utf8 ("a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd b"), { { "b", bold } } },
    };

    for (const auto& c : cases)
    {
        const auto formatted = formatNotes (c.markdown, style);
        EXPECT_EQ (formatted.text(), c.text) << c.name;

        for (const auto& [piece, drawn] : c.runs)
            expectDrawn (formatted, piece, drawn, c.name);
    }

    EXPECT_TRUE (formatNotes ({}, style).runs.empty());
}

// Each byte that isn't part of well-formed UTF-8 becomes U+FFFD before md4c
// sees the text; nothing after it is lost and the formatting holds.
TEST (Notes, InvalidUtf8BecomesReplacementCharacters)
{
    const auto notes = juce::String::fromUTF8 ("**caf\xc3** \xff\xfe end\n\n- \x80item");
    const auto formatted = formatNotes (notes, style);
    const auto text = formatted.text();

    EXPECT_EQ (text, utf8 ("caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd end\n\n\xe2\x80\xa2 \xef\xbf\xbditem"));
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()));
    expectDrawn (formatted, utf8 ("caf\xef\xbf\xbd"), bold, "invalid UTF-8");
}

TEST (Notes, LongNotesAreCutAtACharacterBoundary)
{
    const auto ellipsis = utf8 ("\xe2\x80\xa6");

    // Characters of 1 to 4 bytes: the cut leaves room for the 3 bytes of "…".
    struct Cut { juce::String character; int repeats; int keptCharacters; };
    const Cut cuts[] {
        { "a", maxNotesBytes, maxNotesBytes },                  // exactly the limit: whole
        { "a", maxNotesBytes + 1, maxNotesBytes - 3 },
        { utf8 ("\xc3\xa9"), 40000, (maxNotesBytes - 3) / 2 },
        { utf8 ("\xe2\x82\xac"), 30000, (maxNotesBytes - 3) / 3 },
        { utf8 ("\xf0\x9f\x98\x80"), 20000, (maxNotesBytes - 3) / 4 },
    };

    for (const auto& c : cuts)
    {
        const auto notes = juce::String::repeatedString (c.character, c.repeats);
        const auto cut = cutNotes (notes);
        const auto wasCut = notes.getNumBytesAsUTF8() > (size_t) maxNotesBytes;

        EXPECT_LE (cut.getNumBytesAsUTF8(), (size_t) maxNotesBytes) << c.repeats;
        EXPECT_EQ (cut, juce::String::repeatedString (c.character, c.keptCharacters) + (wasCut ? ellipsis : juce::String()))
            << c.character << " x " << c.repeats;
    }
}

TEST (Notes, LargestNotesAreCutThenFormatted)
{
    juce::String notes;

    for (int i = 0; notes.getNumBytesAsUTF8() <= (size_t) maxNotesBytes; ++i)
        notes << "- item **" << i << "** with `code`\n";

    const auto formatted = formatNotes (notes, style);
    const auto text = formatted.text();

    EXPECT_TRUE (text.startsWith (utf8 ("\xe2\x80\xa2 item 0 with code\n\xe2\x80\xa2 item 1 with code\n")));
    EXPECT_TRUE (text.endsWith (utf8 ("\xe2\x80\xa6"))) << text.getLastCharacters (40);
    // Only the last item, cut short, may keep a marker that lost its pair.
    EXPECT_FALSE (text.upToLastOccurrenceOf ("\n", false, false).contains ("**"));
    expectDrawn (formatted, "0", bold, "64 KiB");
    expectDrawn (formatted, "code", code, "64 KiB");
}

} // namespace

// Several releases' notes: each formatted on its own under its heading, and
// no more of them than fit.
TEST (Notes, SeveralReleasesUnderTheirHeadingsAsFarAsTheyFit)
{
    // Markdown left open in one release (a code fence) does not swallow the next.
    const auto two = formatVersions ({ { "Kelvo 1.1.0", "12 March 2026", "```\nkelvo --scan" }, { "Kelvo 1.0.0", {}, "" } }, style);
    EXPECT_EQ (two.shown, 2u);
    EXPECT_EQ (two.notes.text(), "Kelvo 1.1.0   12 March 2026\nkelvo --scan\n\nKelvo 1.0.0\n(No release notes.)");
    EXPECT_TRUE (two.notes.runs[0].font.isBold());
    EXPECT_EQ (two.notes.runs[1].colour, codeColour) << "the date";

    // Thirty releases of the longest notes: the first always, then as many as fit.
    const std::vector<TitledNotes> many (30, TitledNotes { "Kelvo 9.9.9", {}, juce::String::repeatedString ("word ", maxNotesBytes / 5) });
    const auto some = formatVersions (many, style);
    EXPECT_GE (some.shown, 1u);
    EXPECT_LT (some.shown, many.size());
    EXPECT_LE (some.notes.text().length(), maxVersionsCharacters);

    EXPECT_EQ (dateText ("2026-03-12"), "12 March 2026");
    for (const auto* notADate : { "", "2026-13-01", "2026-3-12", "12.03.2026", "2026-03-12T10:00:00Z" })
        EXPECT_EQ (dateText (notADate), "") << notADate;
}
