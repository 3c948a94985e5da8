#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vessik::test {

// A fresh 0700 folder under $TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(std::string_view name) const { return m_path + "/" + std::string(name); }
    // Writes a file with the given mode (exactly, whatever the umask) and returns its path.
    std::string write(std::string_view name, std::string_view bytes, mode_t mode = 0600) const;

private:
    std::string m_path;
};

// The path of a program built into build/bin.
std::string builtProgram(std::string_view name);

// Reads a whole file, or fails the current test.
std::string readFile(const std::string& path);

}  // namespace vessik::test
