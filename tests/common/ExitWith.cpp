// A Windows test program reduced to its start: it leaves the start mark (StartMark.cpp) and
// exits with the code given as its argument. wine-test-check.sh uses it as a program that ran.
#include <cstdlib>

int main(int argc, char** argv)
{
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
