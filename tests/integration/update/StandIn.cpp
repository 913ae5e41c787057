// Stands in for a new version of the program in update tests: it writes its own path into the
// file that CORVANDEL_STAND_IN_MARK names, so that the test sees which program the relaunch
// started, and ends.

#include <cstdio>
#include <cstdlib>

int main(int, char** argv)
{
    const char* mark = std::getenv("CORVANDEL_STAND_IN_MARK");
    if (!mark)
        return 1;
    const char* temporary = std::getenv("CORVANDEL_STAND_IN_MARK_TEMPORARY");
    if (!temporary)
        return 1;
    std::FILE* file = std::fopen(temporary, "w");
    if (!file)
        return 1;
    std::fprintf(file, "%s", argv[0]);
    std::fclose(file);
    // Renamed into place, so that the test never reads half a line.
    return std::rename(temporary, mark) == 0 ? 0 : 1;
}
