/* An embedding program for the tests: initialises the interpreter, runs the
 * code given as its second argument, finalises, and does so again for the
 * number of rounds given as its first argument.  The exit status is the
 * number of rounds whose code raised. */
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROUNDS CODE\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    int failed = 0;
    for (int round = 1; round <= rounds; ++round) {
        Py_Initialize();
        printf("round %d\n", round);
        fflush(stdout);
        if (PyRun_SimpleString(argv[2]) != 0) ++failed;
        fflush(stdout);
        if (Py_FinalizeEx() < 0) {
            fprintf(stderr, "round %d: finalisation failed\n", round);
            return 100;
        }
    }
    return failed;
}
