#ifndef RAVLEX_MAIN_RAVLEX_H
#define RAVLEX_MAIN_RAVLEX_H

// The copy-number tool: "ravlex -conf <file>" ("--conf" alike). Without a configuration, with
// -h or --help, with an unknown option or "-conf" missing its file, with a second "-conf" or a
// word that is no option, prints the usage on standard error (after getopt's line, or one of its
// own, for all but the first two) and returns 1 with nothing on standard output. Otherwise
// prints the banner first. Returns 0 after a completed run; 1 for a configuration file
// that exists but cannot be read ("Error: cannot read the configuration file <path>: <reason>")
// or holds no text (NUL bytes, bytes that are no UTF-8: "Error: the configuration file <path> is
// not a text file: <reason>"; a UTF-8 byte-order mark at its start is passed over), a
// configuration value it refuses (a numeric key whose value is not a number: "Error: \"<key>\"
// must be a number: <value>"; a value outside what its key means, a word key such as
// contaminationAdjustment given another word, a contamination of 1 or 100: "Error: \"<key>\" of
// [<section>] must be <what it means>: <value>"; an inputFormat that names no readable format,
// in any case, for reads not named .bam: "Error: \"inputFormat\" of [<section>] must be SAM, BAM,
// pileup, eland or bowtie: <value>"; all before anything is counted), a missing control/mateFile
// ("Error: the configuration has no control/mateFile"), GC content needed without chrFiles, a
// normalisation that could not be done (no ratio or aberration table is written then) or an
// output table it cannot write; -1 for a missing configuration file, sample or control name or
// ploidy, for sample and control windows that differ, and for the inputs it checks before
// anything is counted: a chromosome-length file that cannot be read or that readChromosomeLengths
// refuses, a reads file it will read (to count it, no cache standing in, or for the allele
// frequencies) that cannot be read ("<path>: <reason>", "Error: can not read reads from
// <path>"), a SNP file, capture-region file or GC profile that cannot be read ("<path>:
// <reason>" before the message its reader gives), and, where GC content is computed from
// sequences, a chrFiles folder that is not there or lacks the FASTA file of a chromosome of the
// chromosome-length file (GenomeAnalyzer::sequencesReadable; checked again for the analyzer's
// own chromosomes before a profile is computed, so no GC profile of missing sequences is
// written). A SNP file without SNPs is reported once and the run goes on
// as without one, and so is each key of the configuration that no step reads ("Warning:
// unknown configuration key \"<key>\" in section [<section>]; it is ignored", before anything
// is counted). A count cache ("_sample.cpn", looked for beside the sample file and then under
// the output prefix; "_ref.cpn" beside the control file and then in the output folder) is used
// only when it was counted with the run's settings (GenomeAnalyzer::countFileStands: the reads
// file as it is now, the format, the orientation and the windows, as the record
// "<cache>.settings" written with it says); otherwise "..not using the count file <path>:
// <reason>" and the reads are counted. New counts are kept under the output prefix (the
// sample's) or beside the control file, else in the output folder (the control's, for a control
// in a folder that cannot be written); a cache that cannot be written is one warning on
// standard error ("Warning: unable to write <path>: <reason>; ..."), and the run goes on. The
// steps it calls end the process themselves on unusable input.
int main_ravlex(int argc, char* argv[]);

// Writes the usage text of the copy-number tool to standard error, the same two texts the driver
// prints after a wrong command line. The driver itself does not call it.
void help();

#endif
