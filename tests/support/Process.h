#pragma once

#include <juce_core/juce_core.h>

#include <string>

#include <sys/types.h>

namespace kelvo::test
{

// How to start a program: its arguments (the program first, looked up on the
// search path when it holds no slash) and what it finds around it.
struct Command
{
    Command (const juce::StringArray& argumentsToUse) : arguments (argumentsToUse) {}

    // NAME=value settings laid over this process's own environment.
    Command withEnvironment (const juce::StringArray& settings) const;
    // The child's HOME.
    Command withHome (const juce::File& folder) const;
    // The folder the child starts in.
    Command inFolder (const juce::File& folder) const;
    // How long `run` and `Child::finish` wait before they kill the child.
    Command withTimeLimit (int milliseconds) const;
    // Error output goes into the same capture as standard output.
    Command withErrorInOutput() const;

    juce::StringArray arguments, environment;
    juce::File home, workingFolder;
    int timeLimitMs = 60000;
    bool errorInOutput = false;
};

// What a program left behind when it ended.
struct Outcome
{
    std::string out, err;
    bool exited = false; // ended by itself, neither by a signal nor by the time limit
    int status = -1;     // its exit status when it ended by itself

    bool succeeded() const { return exited && status == 0; }
    juce::String outText() const { return juce::String::fromUTF8 (out.data(), (int) out.size()); }
};

// Runs the command to its end with these bytes on its standard input, and
// captures its output and error output in full. A child that outlives the
// time limit is killed. A program that cannot be started ends with status 127.
Outcome run (const Command& command, const std::string& input = {});

// A program that runs beside the test. With pipes, the test writes its standard
// input and reads its standard output line by line; without, standard input is
// empty and its output is kept in files until it ends. Error output is always
// kept. A child still running when the object goes is asked to end (SIGTERM)
// and killed after five seconds.
class Child
{
public:
    enum class Streams { files, pipes };

    // With files, `input` is what the child finds on its standard input.
    explicit Child (const Command& command, Streams streams = Streams::files, const std::string& input = {});
    ~Child();

    Child (const Child&) = delete;
    Child& operator= (const Child&) = delete;

    // The child's process id; 0 when it could not be started.
    pid_t pid() const { return processId; }

    // True while the child runs; false once it has ended (or never started).
    bool isRunning();

    // Waits until the child ends or `timeoutMs` has passed; true when it ended.
    bool waitForExit (int timeoutMs);

    // The exit status once the child has ended by itself; -1 otherwise.
    int exitStatus() const { return exited ? status : -1; }

    void signal (int number) const;

    // With pipes: writes the line and a line feed; false when the child no longer reads.
    bool writeLine (const std::string& line);

    // With pipes: the next output line without its line feed; empty when none
    // came within `timeoutMs`.
    std::string readLine (int timeoutMs);

    // Closes standard input, reads what is left of the output, waits for the
    // end (within the time limit, then kills) and answers what it left behind.
    Outcome finish();

private:
    bool reap (int timeoutMs);
    void stop();

    juce::File work;
    int timeLimitMs;
    Streams streams;
    pid_t processId = 0;
    int toChild = -1, fromChild = -1;
    std::string pending;
    bool ended = false, exited = false;
    int status = -1;
};

} // namespace kelvo::test
