#ifndef COMMANDS_SAM_VIEW_H
#define COMMANDS_SAM_VIEW_H

// The toolkit commands view, import and bam2fq. Each takes the argument count and vector with
// its command word as argument 0, parses its options with getopt (resetting getopt first, so a
// process may run them more than once) and returns its exit status. Messages go to standard
// error; records go to standard output or the -o file. Not thread-safe: getopt and the
// process-wide bam_no_B are shared.

// "view [options] <in.bam>|<in.sam> [region ...]": converts and filters alignments.
//   0  converted;
//   1  no input path: the usage;
//   1  an unknown option or one missing its argument: getopt's line, the usage with its notes;
// Otherwise 1 after one message line:
//   1  an output (standard output for -c) that is a file the run reads: "[main_samview] the output
//      '<out>' is the input '<file>'. Abort." (the input, the -t list, the -T FASTA or its .fai, the
//      -L and -R files, for regions the input's index, and for regions of a remote input the
//      working-directory name its index is downloaded under or is the index of
//      (bam_index_download_clash)); nothing is opened for writing;
//   1  an input, read-group file or BED file that cannot be read;
//   1  a -T file whose index cannot be built (not FASTA, or malformed): the index builder's lines;
//   1  output that cannot be opened or written, the final flush included;
//   1  truncated input: what was read before is written;
//   1  regions on an input that is not an indexed BAM file;
//   1  a failed region retrieval;
//   1  a malformed SAM record: the SAM reader's message; the records before it are written and the
//      output closed;
//   1  a region naming no reference of the input: "[main_samview] no reference sequence matches
//      the region '<region>'"; the other regions are still output in full (and counted with -c);
//   1  memory that runs out, the index's included: "[main_samview] out of memory."; a BAM output
//      is left without its end-of-file block.
// -? only adds the notes to a usage printed for another reason.
int main_samview(int argc, char* argv[]);

// "import <in.ref_list> <in.sam> <out.bam>": view -o out.bam -bt in.ref_list in.sam.
//   the view command's status  exactly three arguments;
//   1  any other number of arguments: its usage;
//   1  an option (it takes none): getopt's line, the usage; nothing reaches view.
int main_import(int argc, char* argv[]);

// "bam2fq [-n] <in.bam>": every record of a BAM file ("-": standard input) as a FASTQ entry on
// standard output, reads of the reverse strand reverse-complemented, "/1" or "/2" after the
// name of first and second mates unless -n.
//   0  converted;
//   1  the usage (no input);
//   1  an unknown option or one missing its argument: getopt's line, the usage;
//   1  standard output is the input: "[main_bam2fq] the output '-' is the input '<in>'. Abort.";
//   1  an input that cannot be opened (no message) or whose header cannot be read;
//   1  truncated input: "[main_bam2fq] truncated input file."; the records before it are written;
//   1  standard output fails: "[main_bam2fq] error writing output file.";
//   1  memory that runs out: "[main_bam2fq] out of memory.".
int main_bam2fq(int argc, char* argv[]);

#endif
