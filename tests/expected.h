#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// The standard run of each program lives in tests/expected/: NAME.in (its input, where it reads
// one), NAME.out (every byte it writes) and NAME.status (its exit status). The installed
// packages' tests read the same files.
inline std::string expectedFile(const std::string& name)
{
    std::ifstream file(std::string(PAYTOOLS_EXPECTED_DIR) + "/" + name, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot read tests/expected/" + name);
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
