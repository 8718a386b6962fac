// static-exec PROGRAM [ARGUMENTS...]: runs PROGRAM in its own place and does nothing else. Linked
// statically, it is the least any exec wrapper can cost, against which the launch benchmark sets the
// sandbox helper's own start.
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fputs("usage: static-exec PROGRAM [ARGUMENTS...]\n", stderr);
        return 64;
    }
    execv(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}
