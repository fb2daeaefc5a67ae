/*
 * Hands the command line to run_vok and returns its result.
 */
#include "cli/run_driver.h"

int main(int argument_count, char** arguments) { return run_vok(argument_count, arguments); }
