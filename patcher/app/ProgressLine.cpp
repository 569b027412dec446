#include "ProgressLine.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace kelvo::patcher
{

const char* const downloadingText = "Downloading...";

ProgressLine::ProgressLine (std::ostream& stream, Style styleToUse, int width)
    : out (stream), style (styleToUse), columns (juce::jmax (20, width))
{
}

void ProgressLine::step (const juce::String& text)
{
    if (startStep (text) && style == Style::rewritten)
        rewrite (text);
}

void ProgressLine::show (const juce::String& status, const kelvo::updater::TransferProgress& progress)
{
    // The engine names no step for a transfer (the window says "Downloading..."
    // itself): bytes arriving after another step's text are a download's.
    const auto started = status.isNotEmpty() ? startStep (status)
                       : progress.bytesTotal > 0 && current != downloadingText ? startStep (downloadingText)
                       : false;

    if (style != Style::rewritten)
        return;

    const auto now = juce::Time::getMillisecondCounter();
    const auto transfer = meter.describe (progress.bytesDone, progress.bytesTotal, now, kelvo::updater::Speed::shown);

    // A fast download calls back for every chunk; the eye needs far fewer.
    if (! started && (transfer.isEmpty() || now - lastWriteMs < 100))
        return;

    rewrite (transfer.isEmpty() ? current : current + " " + transfer);
}

bool ProgressLine::startStep (const juce::String& text)
{
    if (style == Style::silent || text.isEmpty() || (text == current && lineShown))
        return false;

    current = text;
    meter.reset();

    if (style == Style::linePerStep)
    {
        out << text << "\n" << std::flush;
        lineShown = true;
    }

    return true;
}

void ProgressLine::end()
{
    if (style == Style::rewritten && lineShown)
        out << "\r\x1b[K" << std::flush;

    lineShown = false;
}

void ProgressLine::rewrite (const juce::String& text)
{
    // Back to the line's start, the text, and the rest of the old line cleared.
    out << "\r" << text.substring (0, columns - 1).toStdString() << "\x1b[K" << std::flush;
    lastWriteMs = juce::Time::getMillisecondCounter();
    lineShown = true;
}

ProgressLine::Style progressStyleForStandardError (Verbosity verbosity)
{
    if (verbosity == Verbosity::quiet)
        return ProgressLine::Style::silent;

    return ::isatty (STDERR_FILENO) ? ProgressLine::Style::rewritten : ProgressLine::Style::linePerStep;
}

int standardErrorColumns()
{
    struct winsize size {};

    if (::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;

    return 80;
}

} // namespace kelvo::patcher
