#ifndef DTOLVAN7_FOLDER_H
#define DTOLVAN7_FOLDER_H

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace dtolvan7 {

// A temporary file left by a killed run: ".dtolvan7-" 12 of [0-9a-z] ".tmp".
// No other program makes such names, so the next run removes them.
bool temporaryName(const std::string &name);

// The output folder of one run: descriptors of it and its two subfolders,
// opened once, and an exclusive lock on it, all held until destroyed (or the
// process ends). Everything is written through the descriptors, so a folder
// swapped for a link meanwhile does not move the writes.
class OutputFolder {
public:
    struct Folder {
        int fd = -1;
        std::filesystem::path path;   // for messages
        bool unnamed = true;          // O_TMPFILE and linkat work here
    };

    OutputFolder() = default;
    ~OutputFolder();
    OutputFolder(const OutputFolder &) = delete;
    OutputFolder &operator=(const OutputFolder &) = delete;

    Folder top, score, lists;
};

// Makes `dir` and opens it, takes its lock (another run there: fails at
// once, having touched nothing), then makes and opens score/ and nuslists/
// (following links there). Removes nothing. On failure returns false with a
// one-line message.
bool openOutput(const std::filesystem::path &dir, OutputFolder &out, std::string &error);

// Removes what an earlier run left in an opened folder that could pass for
// this run's result: score/nus_top.out, score/scores.out, temporary files
// and the schedules (nuslists/nuslist_NNNNNN), and nothing else. Last a byte
// written in each subfolder checks that files can be written. On failure
// returns false with a one-line message.
bool clearOutput(OutputFolder &out, std::string &error);

// Both: a folder ready to write a result into.
bool prepareOutput(const std::filesystem::path &dir, OutputFolder &out, std::string &error);

// One file written into a new temporary file in its folder: text goes
// straight into a buffer that is written out as it fills, and only a
// complete file is renamed into place. Anything short of commit() removes
// the temporary file.
class TextFile {
public:
    // What line() leaves room for: more than any line of the results.
    static constexpr std::size_t lineRoom = 64;

    TextFile(const OutputFolder::Folder &folder, const std::string &target);
    ~TextFile();
    TextFile(const TextFile &) = delete;
    TextFile &operator=(const TextFile &) = delete;

    // Space for one line; end it with `done`.
    char *line()
    {
        if (buffer.size() - used < lineRoom)
            flush();
        return buffer.data() + used;
    }
    void done(char *end)
    {
        *end++ = '\n';
        used = std::size_t(end - buffer.data());
    }
    void text(const std::string &s);

    // Renames the file into place; on failure returns false with a one-line
    // message.
    bool commit(std::string &error);

private:
    void flush();
    void writeOut(const char *p, std::size_t left);

    const OutputFolder::Folder &folder;
    std::string target;
    std::string temp;   // empty while unnamed
    std::vector<char> buffer;
    std::size_t used = 0;
    int fd = -1;
    int failure = 0;
    bool committed = false;
};

} // namespace dtolvan7

#endif
