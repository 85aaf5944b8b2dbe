/*
 * Passes the command line to brackwen::run, which starts and ends everything.
 */
#include "app/setup.hpp"

int main(int argc, char** argv) { brackwen::run(argc, argv); }
