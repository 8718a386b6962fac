// pindrel-sandbox -p PROFILE EXECUTABLE [ARGUMENTS...]
//
// Runs EXECUTABLE confined to the file writes that PROFILE allows. Until the confinement is in
// place it refuses to run anything: a harness must never run unconfined.
#include <cstdio>

int main(int, char**)
{
    std::fputs("pindrel-sandbox: write confinement is not available in this build; refusing to run\n", stderr);
    return 71;
}
