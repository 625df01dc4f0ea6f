#ifndef CORVANE_SEQBOX_H
#define CORVANE_SEQBOX_H

// The toolkit dispatcher. argv[1] is the command word; the matching command is called with
// (argc - 1, argv + 1) so that it sees its own word as argument 0. Returns the command's status,
// or 1 after the usage (no word), the removal message ("pileup") or the unrecognised-word message.
int main_alnkit(int argc, char* argv[]);

#endif
