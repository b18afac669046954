#pragma once
// The program's entry: the command line, then a one-shot command or the run loop.
namespace korvo {
// The whole program: runtime, command line, one-shot commands or the run loop. Returns the exit code.
int program_main(int argc, char** argv);
}  // namespace korvo
