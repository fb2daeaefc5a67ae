// A fresh directory under /tmp for one test (or one test program), removed
// with everything in it when the object goes.  Every test that needs a
// place of its own on disk takes it from here.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

class TemporaryDirectory {
public:
    // `name` only helps whoever finds a directory left by a crashed test.
    explicit TemporaryDirectory(const char* name = "vok-test") {
        std::string pattern = std::string("/tmp/") + name + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory from " + pattern);
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    // `name` inside the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The names of what `directory` holds, sorted, so that a test can compare
// them with a list.
inline std::vector<std::string> sorted_names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}
