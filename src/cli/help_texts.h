// The help texts: the banner, the usage text and the list of exit-code
// selectors, each on standard output.
#pragma once

void print_banner();
void print_usage();
void print_exit_code_help();
