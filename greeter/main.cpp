#include <cerrno>
#include <cstring>
#include <iostream>

int main()
{
    std::cout << "Hello World!";
    // The flush at exit ignores errors; flushing here lets a failed write be reported.
    if (!std::cout.flush()) {
        std::cerr << "greeter: write error: " << std::strerror(errno) << '\n';
        return 1;
    }
    return 0;
}
