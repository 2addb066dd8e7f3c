#include <cerrno>
#include <cstdio>
#include <cstring>

int main()
{
    std::fputs("This is a not a test", stdout);
    std::fputs("\n\t **Queue Halo Theme music**\n", stdout);
    // The flush at exit ignores errors; flushing here lets a failed write be reported.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "themecue: write error: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
