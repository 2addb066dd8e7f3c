#include <cerrno>
#include <cstdio>
#include <cstring>

int main()
{
    std::fputs("Hello World!", stdout);
    // The flush at exit ignores errors; flushing here lets a failed write be reported.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "greeter: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
