#include "app/program.hpp"

int main(int argc, char** argv) { return korvo::program_main(argc, argv); }
