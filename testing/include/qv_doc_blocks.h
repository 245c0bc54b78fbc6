// Reads the fenced blocks (``` ... ```) of a page under docs/, so that a test
// can reproduce the page's worked example from the page itself.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace qv_test {

// The content of every fenced block of docs/<page>, in page order, each line
// ending in a line feed. Empty when the page cannot be read.
inline std::vector<std::string> doc_blocks(const std::string& page) {
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/docs/" + page);
    std::vector<std::string> blocks;
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            if (!inside) blocks.emplace_back();
            inside = !inside;
            continue;
        }
        if (inside) blocks.back() += line + "\n";
    }
    return blocks;
}

}  // namespace qv_test
