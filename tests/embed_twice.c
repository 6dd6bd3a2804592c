/* An embedding program for the tests: initialises the interpreter, runs the
 * code given as its second argument, finalises, and does so again for the
 * number of rounds given as its first argument.  The exit status is the
 * number of rounds whose code raised.
 *
 * The program gives the interpreter its own path as the program name, as an
 * embedding application does.  Left unnamed, the interpreter calls itself
 * "python3" and finds its home through the first python3 on PATH: under a
 * venv's bin that is the venv's interpreter, whose pyvenv.cfg it then takes
 * as its own (and 3.15, initialised again, takes the venv for its base and
 * finds no platform library there). */
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>

/* Initialises the interpreter as the program at `path`; exits on failure. */
static void initialise(const char* path) {
#if PY_VERSION_HEX >= 0x03080000
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, path);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
#else
    /* Kept for the life of the process, as Py_SetProgramName asks. */
    static wchar_t* name = NULL;
    if (name == NULL && (name = Py_DecodeLocale(path, NULL)) == NULL) {
        fprintf(stderr, "cannot decode the program name %s\n", path);
        exit(101);
    }
    Py_SetProgramName(name);
    Py_Initialize();
#endif
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s ROUNDS CODE\n", argv[0]);
        return 2;
    }
    int rounds = atoi(argv[1]);
    int failed = 0;
    for (int round = 1; round <= rounds; ++round) {
        initialise(argv[0]);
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
