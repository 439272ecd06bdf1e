/*
 * Passes the command line on and returns the resulting exit status.
 */
#include "cli/run.hpp"

int main(int argc, char** argv) { return tamsel::cli::run(argc, argv); }
