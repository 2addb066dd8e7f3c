#include <cerrno>
#include <cstring>
#include <iostream>

int main()
{
    std::cout << "This is a not a test";
    std::cout << "\n\t **Queue Halo Theme music**\n";
    // The flush at exit ignores errors; flushing here lets a failed write be reported.
    if (!std::cout.flush()) {
        std::cerr << "themecue: write error: " << std::strerror(errno) << '\n';
        return 1;
    }
    return 0;
}
