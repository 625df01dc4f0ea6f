#ifndef RAVLEX_MAIN_RAVLEX_H
#define RAVLEX_MAIN_RAVLEX_H

// The copy-number tool. argv[0] is the word ravlex, argv[1] "-conf" and argv[2] the
// configuration file. Returns 0 after a completed run or after the usage, -1 on failure.
int main_ravlex(int argc, char* argv[]);

#endif
