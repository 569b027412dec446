/*
 * Turns release notes written in Markdown into styled runs of text for a notes view. formatNotes
 * makes the text well formed and cuts it to maxNotesBytes. It then has md4c parse it, and md4c's
 * block, span and text callbacks drive a Renderer that tracks nesting, owed line breaks and the
 * current font and colour, joining alike runs. Text that md4c rejects, that holds no Markdown or
 * that renders to nothing is shown as one plain run. formatVersions stacks several releases under
 * headings within maxVersionsCharacters, and dateText writes a dashed date as day, month name and
 * year.
 */
#include "ReleaseNotes.h"
#include "Fonts.h"
#include "WellFormedText.h"

#include <md4c.h>

#include <algorithm>
#include <vector>

namespace kelvo::notes
{
namespace
{

const juce::String ellipsis { juce::CharPointer_UTF8 ("\xe2\x80\xa6") };
// Written for a NUL handed over by md4c, and for a numeric reference that names no Unicode scalar
// value.
constexpr juce::juce_wchar replacementCharacter = 0xFFFD;
// One level of list or quote nesting: markerOf and startText repeat it once per level.
const juce::String indentStep { "    " };

using kelvo::patcher::fontOf;

// JUCE asks the font's family for a face named "Italic" (or "Bold Italic");
// families such as DejaVu Sans name theirs "Oblique" and would be drawn
// upright. This is the family's own name for the slanted face, or the font
// unchanged when it has none. Of several, the shortest name is the plain one
// ("Oblique" rather than "Condensed Oblique").
juce::Font slanted (juce::Font font)
{
    auto* typeface = font.getTypefacePtr().get();

    // A font without a typeface has no family to search, so it is returned unchanged.
    if (typeface == nullptr)
        return font;

    const auto bold = font.isBold();
    juce::String best;

    for (const auto& name : juce::Font::findAllTypefaceStyles (typeface->getName()))
    {
        const auto isSlanted = name.containsWholeWordIgnoreCase ("Italic") || name.containsWholeWordIgnoreCase ("Oblique");

        // The bold state must match too, so emphasis inside bold text picks a bold slanted style
        // and plain emphasis does not.
        if (isSlanted && name.containsWholeWordIgnoreCase ("Bold") == bold
            && (best.isEmpty() || name.length() < best.length()))
            best = name;
    }

    if (best.isNotEmpty())
        font.setTypefaceStyle (best);

    return font;
}

bool isUnicodeScalar (juce::juce_wchar c)
{
    // Rejects 0, values past 0x10FFFF and the surrogate range, any of which a numeric reference
    // can produce.
    return c > 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

//==============================================================================
// The named entities release notes actually use; any other name is shown as
// written. Numeric references are decoded whatever their value.
juce::String decodeEntity (const juce::String& entity)
{
    if (entity.startsWith ("&#"))
    {
        // Drops the leading "&#" and the final character: "&#x41;" leaves "x41", read as hex 0x41,
        // while "&#65;" is read as decimal 65.
        const auto digits = entity.substring (2).dropLastCharacters (1);
        const auto isHex = digits.startsWithIgnoreCase ("x");
        const auto value = isHex ? digits.substring (1).getHexValue64() : digits.getLargeIntValue();
        // Clamping before the cast keeps a huge number from wrapping into a valid character.
        // 0x110000 and an unreadable number (0) both fail isUnicodeScalar and become the
        // replacement character.
        const auto c = (juce::juce_wchar) juce::jlimit<juce::int64> (0, 0x110000, value);
        return juce::String::charToString (isUnicodeScalar (c) ? c : replacementCharacter);
    }

    struct Named { const char* name; juce::juce_wchar c; };
    static constexpr Named named[] {
        { "&amp;", '&' }, { "&lt;", '<' }, { "&gt;", '>' }, { "&quot;", '"' }, { "&apos;", '\'' },
        { "&nbsp;", 0xA0 }, { "&copy;", 0xA9 }, { "&reg;", 0xAE }, { "&trade;", 0x2122 },
        { "&ndash;", 0x2013 }, { "&mdash;", 0x2014 }, { "&hellip;", 0x2026 }, { "&middot;", 0xB7 },
        { "&larr;", 0x2190 }, { "&rarr;", 0x2192 }, { "&times;", 0xD7 }, { "&deg;", 0xB0 },
    };

    for (const auto& n : named)
        if (entity == n.name)
            return juce::String::charToString (n.c);

    // An unknown name such as "&foo;" comes back as written, semicolon included.
    return entity;
}

//==============================================================================
struct ListLevel
{
    bool ordered = false;
    // The number the next item of an ordered list shows; markerOf increments it for each item.
    unsigned next = 1;
    char delimiter = '.';
};

// Walks md4c's events and writes the runs. Line breaks are owed
// rather than written, so that blocks can agree on one blank line between
// them and none is left at either end.
class Renderer
{
public:
    // Keeps the style by reference, so the NotesStyle must outlive the Renderer; formatNotes keeps
    // both within one call.
    explicit Renderer (const NotesStyle& s) : style (s) {}

    FormattedNotes out;
    // Set by any block other than the document and plain paragraphs, and by any span, entity or
    // raw HTML. While false, formatNotes shows the text as written.
    bool sawMarkdown = false;

    int enterBlock (MD_BLOCKTYPE type, void* detail)
    {
        sawMarkdown = sawMarkdown || (type != MD_BLOCK_DOC && type != MD_BLOCK_P);

        switch (type)
        {
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                // A list at the top level wants a blank line before it; a nested list wants only a
                // line end.
                owe (lists.empty() ? 2 : 1);
                lists.push_back (listOf (type, detail));
                break;
            case MD_BLOCK_LI:
                owe (1);
                // The marker is worked out here but written only when the item's first text
                // arrives (startText).
                marker = markerOf (*static_cast<MD_BLOCK_LI_DETAIL*> (detail));
                break;
            case MD_BLOCK_H:
                owe (2);
                headingLevel = (int) static_cast<MD_BLOCK_H_DETAIL*> (detail)->level;
                break;
            case MD_BLOCK_HR:
                owe (2);
                // A rule is 24 copies of one character, in the current style.
                write (juce::String::repeatedString (juce::String::charToString (0x2500), 24));
                break;
            case MD_BLOCK_CODE: owe (2); inCodeBlock = true; break;
            case MD_BLOCK_QUOTE: owe (2); ++quoteDepth; break;
            // Resetting the count keeps a separator off the first cell of each row.
            case MD_BLOCK_TR: owe (1); cellsInRow = 0; break;
            case MD_BLOCK_TH: startCell(); inHeaderCell = true; break;
            case MD_BLOCK_TD: startCell(); break;
            case MD_BLOCK_DOC: case MD_BLOCK_THEAD: case MD_BLOCK_TBODY: break;
            case MD_BLOCK_P: case MD_BLOCK_HTML: case MD_BLOCK_TABLE: owe (2); break;
        }

        return 0;
    }

    int leaveBlock (MD_BLOCKTYPE type)
    {
        switch (type)
        {
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                lists.pop_back();
                owe (lists.empty() ? 2 : 1);
                break;
            // Clearing the marker keeps an item with no text from leaving its marker for later
            // text.
            case MD_BLOCK_LI: owe (1); marker.clear(); break;
            case MD_BLOCK_H: headingLevel = 0; owe (2); break;
            case MD_BLOCK_CODE: inCodeBlock = false; owe (2); break;
            case MD_BLOCK_QUOTE: --quoteDepth; owe (2); break;
            case MD_BLOCK_TH: inHeaderCell = false; break;
            case MD_BLOCK_TR: owe (1); break;
            case MD_BLOCK_DOC: case MD_BLOCK_THEAD: case MD_BLOCK_TBODY: case MD_BLOCK_TD: break;
            case MD_BLOCK_P: case MD_BLOCK_HR: case MD_BLOCK_HTML: case MD_BLOCK_TABLE: owe (2); break;
        }

        return 0;
    }

    int span (MD_SPANTYPE type, int change)
    {
        sawMarkdown = true;

        switch (type)
        {
            // These are counters rather than flags because spans nest; change is +1 on entering a
            // span and -1 on leaving it.
            case MD_SPAN_EM: emphasis += change; break;
            case MD_SPAN_STRONG: strong += change; break;
            case MD_SPAN_A: links += change; break;
            case MD_SPAN_CODE: codeSpans += change; break;
            // Strikethrough reads as plain text; an image as its alternative
            // text, which md4c hands over as the span's text.
            default: break;
        }

        return 0;
    }

    int text (MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size)
    {
        const auto piece = juce::String::fromUTF8 (data, (int) size);

        switch (type)
        {
            case MD_TEXT_NORMAL: write (piece); break;
            case MD_TEXT_NULLCHAR: write (juce::String::charToString (replacementCharacter)); break;
            // Hard and soft breaks both end the line, so lines wrapped in the source stay
            // separate.
            case MD_TEXT_BR: case MD_TEXT_SOFTBR: owe (1); break;
            case MD_TEXT_ENTITY: sawMarkdown = true; write (decodeEntity (piece)); break;
            // Text in a code block goes line by line so that each line end is kept; inline code is
            // written directly.
            case MD_TEXT_CODE: inCodeBlock ? writeCodeLines (piece) : write (piece); break;
            // Raw HTML is dropped but still counts as Markdown. Notes of HTML alone render to
            // nothing, which makes formatNotes fall back to the text as written.
            case MD_TEXT_HTML: sawMarkdown = true; break;
            case MD_TEXT_LATEXMATH: write (piece); break;
        }

        return 0;
    }

private:
    static ListLevel listOf (MD_BLOCKTYPE type, void* detail)
    {
        if (type == MD_BLOCK_UL)
            return {};

        const auto& ol = *static_cast<MD_BLOCK_OL_DETAIL*> (detail);
        // An ordered list takes md4c's start number and delimiter; an unordered list keeps the
        // defaults of ListLevel.
        return { true, ol.start, ol.mark_delimiter };
    }

    juce::String markerOf (const MD_BLOCK_LI_DETAIL& item)
    {
        auto& list = lists.back();
        // One step for each list beyond the outermost, plus one for each quote. An item of a
        // nested list inside one quote gets 2 + 1 - 1 = 2 steps.
        const auto indent = juce::String::repeatedString (indentStep, (int) lists.size() + quoteDepth - 1);

        // A task item shows one of two marks, depending on whether its task mark is a space.
        if (item.is_task)
            return indent + juce::String::charToString (item.task_mark == ' ' ? 0x2610 : 0x2611) + " ";

        // Post-increment: a list starting at 3 numbers its items 3, 4, 5.
        if (list.ordered)
            return indent + juce::String (list.next++) + juce::String::charToString (list.delimiter) + " ";

        // Odd nesting depths use one marker character and even depths another.
        return indent + juce::String::charToString (lists.size() % 2 == 1 ? 0x2022 : 0x25E6) + " ";
    }

    void startCell()
    {
        // Every cell after the first in a row is preceded by three plain spaces.
        if (cellsInRow++ > 0)
            write ("   ", Styling::plain);
    }

    void owe (int newlines)
    {
        // Taking the larger count rather than the sum means a paragraph's end (2) followed by a
        // list's start (2) or an item's (1) leaves one blank line, not three or four line ends.
        owedNewlines = std::max (owedNewlines, newlines);
    }

    // A code block's own line ends add up: its blank lines stay.
    void writeCodeLines (const juce::String& piece)
    {
        auto lines = juce::StringArray::fromLines (piece);

        for (int i = 0; i < lines.size(); ++i)
        {
            // Each line after the first adds a line end on top of what is owed. An empty line then
            // writes nothing yet still adds its line end, so blank lines inside the block survive.
            if (i > 0)
                ++owedNewlines;

            write (lines[i]);
        }
    }

    enum class Styling { styled, plain };

    // Pays the owed line ends (none before the first text), then starts the
    // line with the list item's marker or the indentation of its level.
    void startText()
    {
        const auto plain = fontOf (style.fontHeight, juce::Font::plain);

        // Owed line ends are paid only once some text exists, and owed ones left at the end are
        // never paid, so the result neither starts nor ends with blank lines.
        if (owedNewlines > 0 && ! out.runs.empty())
        {
            add (juce::String::repeatedString ("\n", owedNewlines), plain, style.text);
            atLineStart = true;
        }

        owedNewlines = 0;

        if (! atLineStart)
            return;

        atLineStart = false;

        // An item's first line gets its marker. Later lines of the item, after a break, get the
        // indentation of every level instead: one step more than the marker's own indentation.
        if (marker.isNotEmpty())
            add (marker, plain, style.text);
        else if (lists.size() + (size_t) quoteDepth > 0)
            add (juce::String::repeatedString (indentStep, (int) lists.size() + quoteDepth), plain, style.text);

        marker.clear();
    }

    void write (const juce::String& piece, Styling styling = Styling::styled)
    {
        // An empty piece is skipped, so it neither pays owed line ends nor takes the item's
        // marker.
        if (piece.isEmpty())
            return;

        startText();

        if (styling == Styling::plain)
            add (piece, fontOf (style.fontHeight, juce::Font::plain), style.text);
        else
            add (piece, currentFont(), currentColour());
    }

    // Neighbours alike are joined, so the view gets as few runs as possible.
    void add (const juce::String& piece, const juce::Font& font, juce::Colour colour)
    {
        // A run is appended only when its font or colour differs from the last run's; otherwise
        // the text is added to that run.
        if (! out.runs.empty() && out.runs.back().colour == colour && out.runs.back().font == font)
            out.runs.back().text += piece;
        else
            out.runs.push_back ({ piece, font, colour });
    }

    juce::Font currentFont() const
    {
        // A level-1 heading is drawn at 1.36 times the text height and any deeper heading at 1.16
        // times; all headings are bold.
        const auto height = headingLevel == 1 ? style.fontHeight * 1.36f
                          : headingLevel > 1  ? style.fontHeight * 1.16f
                                              : style.fontHeight;
        const auto bold = strong > 0 || headingLevel > 0 || inHeaderCell;
        const auto flags = (bold ? juce::Font::bold : 0) | (emphasis > 0 ? juce::Font::italic : 0);

        const auto font = codeSpans > 0 || inCodeBlock
                              ? fontOf (juce::Font::getDefaultMonospacedFontName(), height, flags)
                              : fontOf (height, flags);

        return emphasis > 0 ? slanted (font) : font;
    }

    juce::Colour currentColour() const
    {
        // Link colour wins over code colour, so inline code inside a link takes the link colour.
        if (links > 0)
            return style.link;

        return codeSpans > 0 || inCodeBlock ? style.code : style.text;
    }

    const NotesStyle& style;
    std::vector<ListLevel> lists;
    juce::String marker;
    int owedNewlines = 0;
    bool atLineStart = true;
    int headingLevel = 0, quoteDepth = 0, cellsInRow = 0;
    int emphasis = 0, strong = 0, links = 0, codeSpans = 0;
    bool inCodeBlock = false, inHeaderCell = false;
};

Renderer& rendererOf (void* userdata) { return *static_cast<Renderer*> (userdata); }

bool parse (const juce::String& markdown, Renderer& renderer)
{
    MD_PARSER parser {};
    // The GitHub dialect turns on the extensions the Renderer handles, such as tables and task
    // lists.
    parser.flags = MD_DIALECT_GITHUB;
    // Lambdas without captures convert to the C function pointers md4c takes; the Renderer travels
    // as the userdata pointer.
    parser.enter_block = [] (MD_BLOCKTYPE t, void* d, void* u) { return rendererOf (u).enterBlock (t, d); };
    parser.leave_block = [] (MD_BLOCKTYPE t, void*, void* u) { return rendererOf (u).leaveBlock (t); };
    parser.enter_span = [] (MD_SPANTYPE t, void*, void* u) { return rendererOf (u).span (t, 1); };
    parser.leave_span = [] (MD_SPANTYPE t, void*, void* u) { return rendererOf (u).span (t, -1); };
    parser.text = [] (MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) { return rendererOf (u).text (t, s, n); };

    // Every callback returns 0, so a non-zero result comes from md4c itself.
    return md_parse (markdown.toRawUTF8(), (MD_SIZE) markdown.getNumBytesAsUTF8(), &parser, &renderer) == 0;
}

// The runs' text, one after the other; grown once, as a juce::String grows
// by copying.
juce::String joined (std::vector<Run>::const_iterator begin, std::vector<Run>::const_iterator end)
{
    // The bytes are counted first, so the string is allocated once before the runs are appended.
    size_t bytes = 0;

    for (auto run = begin; run != end; ++run)
        bytes += run->text.getNumBytesAsUTF8();

    juce::String all;
    all.preallocateBytes (bytes);

    for (auto run = begin; run != end; ++run)
        all += run->text;

    return all;
}

FormattedNotes asWritten (const juce::String& text, const NotesStyle& style)
{
    // A single plain run in the text colour holds the whole text.
    return { { { text, fontOf (style.fontHeight, juce::Font::plain), style.text } } };
}

} // namespace

//==============================================================================
juce::String cutNotes (const juce::String& notes)
{
    if (notes.getNumBytesAsUTF8() <= (size_t) maxNotesBytes)
        return notes;

    // Room is kept for the ellipsis, so the result stays within maxNotesBytes.
    const auto budget = (size_t) maxNotesBytes - ellipsis.getNumBytesAsUTF8();
    const auto start = notes.getCharPointer();
    auto end = start;

    // Walks whole characters, so a multibyte character is never split. With a budget of 10 bytes,
    // 9 used and a 3-byte character next, the cut falls after the 9 bytes.
    for (size_t used = 0; ! end.isEmpty(); ++end)
    {
        used += juce::CharPointer_UTF8::getBytesRequiredFor (*end);

        if (used > budget)
            break;
    }

    return juce::String (start, end) + ellipsis;
}

juce::String FormattedNotes::text (size_t firstRun) const
{
    // A firstRun past the end yields an empty string instead of an invalid iterator.
    return joined (runs.begin() + (std::ptrdiff_t) std::min (firstRun, runs.size()), runs.end());
}

FormattedNotes formatNotes (const juce::String& notes, const NotesStyle& style)
{
    // The text is cleaned before it is cut, so the byte limit applies to what is rendered.
    const auto text = cutNotes (kelvo::updater::wellFormed (notes));

    if (text.isEmpty())
        return {};

    Renderer renderer (style);

    // Text that md4c refuses, or that holds no Markdown, or that would come out
    // empty (raw HTML only), is shown as written rather than lost.
    if (! parse (text, renderer) || ! renderer.sawMarkdown || renderer.out.runs.empty())
        return asWritten (text, style);

    return renderer.out;
}

FormattedVersions formatVersions (const std::vector<TitledNotes>& releases, const NotesStyle& style)
{
    FormattedVersions out;
    // Counts String lengths in characters, not bytes, across all releases shown.
    int characters = 0;

    const auto plain = fontOf (style.fontHeight, juce::Font::plain);
    const auto heading = fontOf (style.fontHeight * 1.16f, juce::Font::bold);

    for (const auto& release : releases)
    {
        // Nothing more fits: the rest are not even formatted.
        if (characters >= maxVersionsCharacters)
            break;

        // A release without notes gets a placeholder line, so every heading has text under it.
        const auto notes = formatNotes (release.notes.isNotEmpty() ? release.notes : juce::String ("(No release notes.)"), style);
        std::vector<Run> runs;

        // A blank line separates releases, but none comes before the first.
        if (out.shown > 0)
            runs.push_back ({ "\n\n", plain, style.text });

        runs.push_back ({ release.title, heading, style.text });

        if (release.subtitle.isNotEmpty())
            runs.push_back ({ "   " + release.subtitle, plain, style.code });

        runs.push_back ({ "\n", plain, style.text });
        runs.insert (runs.end(), notes.runs.begin(), notes.runs.end());

        int length = 0;

        for (const auto& run : runs)
            length += run.text.length();

        // The first release is always shown, even one longer than the limit; later ones are shown
        // only if they fit whole. With a limit of 1000, 700 used and a next release of 400, the
        // loop stops, even if a later, shorter release would fit.
        if (out.shown > 0 && characters + length > maxVersionsCharacters)
            break;

        characters += length;
        ++out.shown;

        // Neighbours alike are joined, as formatNotes joins them.
        for (auto& run : runs)
        {
            auto& all = out.notes.runs;

            // Runs are joined across releases, so a separator merges with the plain run before it.
            if (! all.empty() && all.back().font == run.font && all.back().colour == run.colour)
                all.back().text += run.text;
            else
                all.push_back (std::move (run));
        }
    }

    return out;
}

juce::String dateText (const juce::String& isoDate)
{
    const auto parts = juce::StringArray::fromTokens (isoDate, "-", "");

    // Anything other than ten characters of digits and dashes in three parts gives an empty
    // string.
    if (isoDate.length() != 10 || parts.size() != 3 || ! isoDate.containsOnly ("0123456789-"))
        return {};

    const auto month = parts[1].getIntValue();
    const auto day = parts[2].getIntValue();

    // Any day from 1 to 31 passes whatever the month. "2024-03-05" becomes "5 March 2024", the
    // leading zero dropped by getIntValue.
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return {};

    return juce::String (day) + " " + juce::Time::getMonthName (month - 1, false) + " " + parts[0];
}

} // namespace kelvo::notes
