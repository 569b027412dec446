#include "Tar.h"
#include "Unpack.h"
#include "ChildProcesses.h"
#include "ChunkedRead.h"
#include "DiskRoom.h"
#include "RemoveTree.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <optional>

#include <zlib.h>

namespace kelvo::updater
{

//==============================================================================
// tar: on an archive's file (unpack), and fed from a pipe as the archive
// arrives (TarStream). Both start tar with one command line, and end it with
// the same steps (endOfTar).

namespace
{
    // What a gzip stream (one member or several, as gzip reads them) inflates
    // to, counted without keeping it: no more than that reaches tar, so no
    // more than that (in file data) can tar write. Bytes that don't inflate
    // end the count: gzip fails on them as zlib does, or reads in their place
    // other formats (compress's LZW among them) whose expansion zlib can't
    // tell, so the streamed archive gives tar nothing after them.
    class GzipExpansion
    {
    public:
        GzipExpansion() { inflating = inflateInit2 (&stream, 16 + MAX_WBITS) == Z_OK; }
        ~GzipExpansion() { inflateEnd (&stream); }

        GzipExpansion (const GzipExpansion&) = delete;
        GzipExpansion& operator= (const GzipExpansion&) = delete;

        // Takes input from the start of `data` until it has made at least
        // `enough` bytes, taken it all, or taken the bytes that don't inflate;
        // the bytes taken.
        size_t take (const char* data, size_t size, juce::int64 enough)
        {
            stream.next_in = reinterpret_cast<Bytef*> (const_cast<char*> (data));
            stream.avail_in = (uInt) juce::jmin (size, (size_t) (1u << 30));
            const auto target = made + enough;

            while (inflating && stream.avail_in > 0 && made < target)
            {
                stream.next_out = scratch;
                stream.avail_out = sizeof (scratch);
                const auto result = inflate (&stream, Z_NO_FLUSH);
                made += (juce::int64) (sizeof (scratch) - stream.avail_out);

                if (result == Z_STREAM_END)
                    inflating = inflateReset (&stream) == Z_OK;
                else if (result != Z_OK)
                    inflating = false;
            }

            return (size_t) (stream.next_in - reinterpret_cast<const Bytef*> (data));
        }

        // False from the first byte that does not inflate on.
        bool isInflating() const { return inflating; }

        // What the input taken so far may inflate to: what it made, and what
        // the decoder holds back (a match cut short, a few bits of code).
        juce::int64 bound() const { return made + heldBack; }

    private:
        static constexpr juce::int64 heldBack = 64 * 1024;
        z_stream stream {};
        bool inflating = false;
        juce::int64 made = 0;
        Bytef scratch[65536];
    };

    // The most tar is handed at once: an archive that inflates a thousandfold
    // reaches tar a MiB at a time, each asked of the disk's reserve first.
    constexpr juce::int64 inflatedPieceBytes = 1 << 20;

    // What all of `archive` inflates to, what follows its last gzip member
    // counted byte for byte; -1 when it can't be read.
    juce::int64 inflatedSizeOf (const juce::File& archive)
    {
        GzipExpansion expansion;
        juce::int64 asIs = 0;

        const auto read = readInChunks (archive, 1 << 18, [&] (const void* data, size_t size)
        {
            const auto taken = expansion.take (static_cast<const char*> (data), size, std::numeric_limits<juce::int64>::max() / 4);
            asIs += (juce::int64) (size - taken);
            return true;
        });

        return read ? expansion.bound() + asIs : -1;
    }

    // What tar said, cut to its first line and about 200 characters: on a
    // failure it may write hundreds of lines, and the screen shows three.
    juce::String firstLineOf (const juce::String& text)
    {
        const auto line = text.trim().upToFirstOccurrenceOf ("\n", false, false).trim();
        return line.length() > 200 ? line.substring (0, 200).trimEnd() + "..." : line;
    }

    // tar's command line: the archive at `source` ("-" for standard input).
    // Run by root, tar would give every entry the owner and mode bits the
    // archive names: root's tar makes them its own and applies its umask, as
    // anyone else's does by default.
    juce::StringArray tarArguments (const juce::String& source, const juce::File& destination)
    {
        if (geteuid() == 0)
            return { "tar", "--no-same-owner", "--no-same-permissions", "-xzf", source, "-C", destination.getFullPathName() };

        return { "tar", "-xzf", source, "-C", destination.getFullPathName() };
    }

    // The end of a tar run whose input has ended: what it says until its
    // standard error closes, and its end status, both by `deadline`. A full
    // disk is named as such, any other failure by the first line tar said.
    juce::Result endOfTar (pid_t child, FileDescriptor& errors, juce::MemoryOutputStream& errorText, double deadline,
                           const juce::File& destination, DiskRoomGuard& room, const juce::String& version)
    {
        const auto status = awaitChild (child, errors, deadline, errorText);

        if (! status.has_value())
            return juce::Result::fail ("tar took too long.");

        if (WIFEXITED (*status) && WEXITSTATUS (*status) == 0)
            return juce::Result::ok();

        const auto tarSaid = errorText.toUTF8();

        if (tarSaid.contains ("No space left on device") || isOutOfSpace (destination))
        {
            if (! room.hasRefused())
                room.allows (0); // for the sentence's figures

            return noRoom (room, version, destination);
        }

        return juce::Result::fail ("tar failed: " + firstLineOf (tarSaid));
    }
} // namespace

// Its process group goes when it takes too long, gzip with it. What the
// archive inflates to is asked of the disk's reserve before tar starts.
juce::Result unpackTarFile (const juce::File& archive, const juce::File& destination, int timeLimitMs,
                            const juce::String& version)
{
    DiskRoomGuard room (destination);

    if (const auto inflated = inflatedSizeOf (archive); inflated >= 0 && ! room.allows (inflated))
        return noRoom (room, version, destination);

    FileDescriptor errors;
    const auto child = startInOwnGroup (tarArguments (archive.getFullPathName(), destination), errors);

    if (child < 0)
        return juce::Result::fail ("Couldn't run tar");

    // One time limit bounds the whole run: the wait for the error output to
    // end and the wait for tar to exit after that.
    juce::MemoryOutputStream errorText;
    return endOfTar (child, errors, errorText, juce::Time::getMillisecondCounterHiRes() + timeLimitMs,
                     destination, room, version);
}

//==============================================================================
// tar fed as the archive arrives

namespace
{
    // Holds SIGPIPE back from this thread while it writes to tar's pipe: a
    // write after tar ended then fails with EPIPE instead of ending the
    // program. A SIGPIPE those writes raised is taken off again; one that was
    // pending before is left as it was.
    class PipeSignalHeld
    {
    public:
        PipeSignalHeld()
        {
            sigemptyset (&pipeSignal);
            sigaddset (&pipeSignal, SIGPIPE);
            pthread_sigmask (SIG_BLOCK, &pipeSignal, &previous);
            wasPending = isPending();
        }

        ~PipeSignalHeld()
        {
            if (! wasPending && isPending())
            {
                const timespec noWait {};
                sigtimedwait (&pipeSignal, nullptr, &noWait);
            }

            pthread_sigmask (SIG_SETMASK, &previous, nullptr);
        }

        PipeSignalHeld (const PipeSignalHeld&) = delete;
        PipeSignalHeld& operator= (const PipeSignalHeld&) = delete;

    private:
        bool isPending() const
        {
            sigset_t pending;
            sigpending (&pending);
            return sigismember (&pending, SIGPIPE) == 1;
        }

        sigset_t pipeSignal {};
        sigset_t previous {};
        bool wasPending = false;
    };

    constexpr int pollSliceMs = 100;

    // Takes what tar wrote to its standard error so far; closes it at its end.
    void gatherErrors (FileDescriptor& errors, juce::MemoryOutputStream& errorText)
    {
        char buffer[4096];
        const auto got = retryOnInterrupt ([&] { return read (errors.get(), buffer, sizeof (buffer)); });

        if (got > 0)
            errorText.write (buffer, (size_t) got);
        else if (got == 0 || errno != EAGAIN)
            errors.close();
    }

    enum class PipeTurn
    {
        wrote,  // tar's input took bytes, or may take them now
        waited, // a poll slice went by without room in it
        closed  // tar's input is gone (EPIPE), or can't be waited on
    };

    // One turn of handing bytes to tar: waits up to a poll slice for room in
    // its input, takes what tar said meanwhile, and writes what fits, moving
    // `data` and `size` past it.
    PipeTurn handOver (FileDescriptor& input, FileDescriptor& errors, juce::MemoryOutputStream& errorText,
                       const char*& data, size_t& size)
    {
        pollfd ready[] { { input.get(), POLLOUT, 0 }, { errors.get(), POLLIN, 0 } };

        if (retryOnInterrupt ([&] { return poll (ready, 2, pollSliceMs); }) < 0)
            return PipeTurn::closed;

        if ((ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            gatherErrors (errors, errorText);

        if ((ready[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
            return PipeTurn::waited;

        const auto written = retryOnInterrupt ([&] { return write (input.get(), data, size); });

        if (written < 0 && errno != EAGAIN)
            return PipeTurn::closed;

        if (written > 0)
        {
            data += written;
            size -= (size_t) written;
        }

        return PipeTurn::wrote;
    }
} // namespace

struct TarStream::Running
{
    explicit Running (const juce::File& destination) : room (destination) {}

    pid_t child = -1;
    FileDescriptor input;  // tar's standard input, ours to write (non-blocking)
    FileDescriptor errors; // tar's standard error, ours to read
    juce::MemoryOutputStream errorText;
    double waitedMs = 0;   // time spent waiting for tar, against the limit
    std::optional<juce::Result> ended; // tar's outcome, once it ended before its input did
    DiskRoomGuard room;              // measured as tar starts
    GzipExpansion expansion;         // what the bytes fed so far inflate to
    juce::int64 askedOfRoom = 0;     // what was asked of `room` for them
    juce::int64 fed = 0;             // the archive's bytes fed so far, in its file beside
};

TarStream::TarStream (const juce::File& d, int limitMs, const juce::String& v, juce::int64 archiveBytes)
    : destination (d), timeLimitMs (limitMs), version (v), archiveSize (archiveBytes) {}

TarStream::~TarStream()
{
    abandon();
}

void TarStream::abandon()
{
    if (running != nullptr && running->child > 0 && ! running->ended.has_value())
        killChild (running->child);

    running.reset();
}

juce::Result TarStream::restart()
{
    abandon();
    removeTree (destination);

    if (destination.createDirectory().failed())
        return juce::Result::fail ("Couldn't create " + destination.getFullPathName());

    const auto args = tarArguments ("-", destination);
    int inputPipe[2];

    if (pipe2 (inputPipe, O_CLOEXEC) != 0)
        return juce::Result::fail ("Couldn't run " + args[0]);

    const FileDescriptor readEnd (inputPipe[0]);
    auto next = std::make_unique<Running> (destination);
    next->input = FileDescriptor (inputPipe[1]);
    next->child = startInOwnGroup (args, next->errors, readEnd.get());

    if (next->child < 0)
        return juce::Result::fail ("Couldn't run " + args[0]);

    // A larger pipe lets the network and tar run further apart; the default
    // is kept when the system refuses.
    fcntl (next->input.get(), F_SETPIPE_SZ, 1 << 20);
    fcntl (next->input.get(), F_SETFL, fcntl (next->input.get(), F_GETFL) | O_NONBLOCK);
    running = std::move (next);
    return juce::Result::ok();
}

// Hands one piece to tar, a poll slice at a time. An empty optional once all
// of it went in; else how the run ended meanwhile.
std::optional<juce::Result> TarStream::handOverPiece (const char* piece, size_t size, const std::function<bool()>& stillWanted)
{
    auto& tar = *running;

    while (size > 0)
    {
        const auto began = juce::Time::getMillisecondCounterHiRes();
        const auto turn = handOver (tar.input, tar.errors, tar.errorText, piece, size);

        if (turn == PipeTurn::closed)
            return finish();

        if (turn == PipeTurn::waited)
        {
            tar.waitedMs += juce::Time::getMillisecondCounterHiRes() - began;

            if (tar.waitedMs >= timeLimitMs)
            {
                abandon();
                return juce::Result::fail ("tar took too long.");
            }
        }

        if (stillWanted && ! stillWanted())
            return juce::Result::fail ("Cancelled.");
    }

    return std::nullopt;
}

juce::Result TarStream::feed (const char* data, size_t size, const std::function<bool()>& stillWanted)
{
    if (running == nullptr)
        return juce::Result::fail ("Couldn't run tar");

    auto& tar = *running;

    // tar may stop reading before the end of its input (what follows its
    // archive is no concern of its own): then the rest goes only to the file.
    if (tar.ended.has_value())
        return *tar.ended;

    const PipeSignalHeld held;
    tar.fed += (juce::int64) size; // already in the archive's file

    while (size > 0)
    {
        // The next piece goes to tar only once what it inflates to fits the
        // disk's reserve, beside the rest of the archive's file still to come.
        const auto pieceSize = tar.expansion.take (data, size, inflatedPieceBytes);
        const auto asked = juce::jmax ((juce::int64) 0, tar.expansion.bound() - tar.askedOfRoom);

        if (! tar.room.allows (asked, tar.fed, juce::jmax ((juce::int64) 0, archiveSize - tar.fed)))
        {
            const auto refusal = tar.room.refusal (version);
            abandon();
            removeTree (destination);
            return juce::Result::fail (refusal);
        }

        tar.askedOfRoom += asked;

        if (const auto ended = handOverPiece (data, pieceSize, stillWanted))
            return *ended;

        data += pieceSize;
        size -= pieceSize;

        // tar has had the bytes that don't inflate, and gets nothing more.
        if (! tar.expansion.isInflating())
            return finish();
    }

    return juce::Result::ok();
}

juce::Result TarStream::finish()
{
    if (running == nullptr)
        return juce::Result::fail ("Couldn't run tar");

    auto& tar = *running;

    if (! tar.ended.has_value())
    {
        tar.input.close();
        tar.ended = endOfTar (tar.child, tar.errors, tar.errorText,
                              juce::Time::getMillisecondCounterHiRes() + (timeLimitMs - tar.waitedMs),
                              destination, tar.room, version);
    }

    return *tar.ended;
}

} // namespace kelvo::updater
