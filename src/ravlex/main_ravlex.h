#ifndef RAVLEX_MAIN_RAVLEX_H
#define RAVLEX_MAIN_RAVLEX_H

// The copy-number tool: "ravlex -conf <file>" ("--conf" alike). Returns the process's status.
// A command line it refuses prints the usage on standard error and nothing on standard output:
//   1  no configuration named: the line "Need  CNConfig.properties file", then the usage;
//   1  -h or --help: the usage alone;
//   1  an unknown option, "-conf" without its file, a second "-conf", a word that is no option: getopt's line or
//      one of its own, then the usage.
// Any other command line prints the banner first. Then:
//   0  the run completed;
//   1  a configuration file that exists but cannot be read:
//      "Error: cannot read the configuration file <path>: <reason>";
//   1  one that holds no text (NUL bytes, bytes that are no UTF-8; a UTF-8 byte-order mark at its start is passed
//      over): "Error: the configuration file <path> is not a text file: <reason>";
//   1  a numeric key whose value is no number: "Error: \"<key>\" must be a number: <value>";
//   1  a value outside what its key means, a word key such as contaminationAdjustment given another word, a
//      contamination of 1 or 100: "Error: \"<key>\" of [<section>] must be <what it means>: <value>";
//   1  an inputFormat that names no readable format, in any case, for reads not named .bam:
//      "Error: \"inputFormat\" of [<section>] must be SAM, BAM, pileup, eland or bowtie: <value>";
//   1  no control/mateFile: "Error: the configuration has no control/mateFile";
//   1  GC content needed without chrFiles;
//   1  a normalisation that could not be done: no ratio or aberration table is written;
//   1  an output table that cannot be written;
//   1  memory that runs out: "Error: out of memory", or "Error: unable to read <path>: out of memory" where reads
//      were being read (no table is left that a run would write after it);
//  -1  no configuration file, no sample or control name, or no ploidy;
//  -1  sample and control windows that differ;
//  -1  a chromosome-length file that cannot be read or that readChromosomeLengths refuses (a FASTA index among
//      them: "Error: <path> line 1: 5 fields, where a line takes 2 (name, length) or 3 (id, name, length); ...");
//  -1  a reads file it will read (to count it, no cache standing in, or for the allele frequencies) that cannot be
//      read: "<path>: <reason>", "Error: can not read reads from <path>" (after the line of each cache passed over,
//      "..not using the count file <path>: <reason>", on standard output);
//  -1  with SNPs, chromosomes of the chromosome-length file (without one, of the count caches) that the SNP file
//      holds no SNP of, all named in one line: "Error: the SNP file <path> holds no SNP of chromosome(s) <names>,
//      which <chrLenFile> lists: allele frequencies need SNPs on every chromosome; leave it (them) out of
//      chrLenFile" (sex XX: not the chromosome Y that is dropped), the names as chrLenFile spells them;
//  -1  a SNP file that gives no allele frequencies (SNPAssigner::checkFile): compressed, a line of five fields or
//      more whose alleles are no bases parted by "/" (a VCF as it stands), or no SNP line at all (other columns,
//      blanks for tabs), the file and its line named in one line;
//  -1  with SNPs, a pileup whose reference bases differ from the SNP file's at most of the SNPs it covers, once
//      it is read for the allele frequencies and before any table is written: "Error: the SNP file <path> gives
//      another reference base than the pileup <path> at <n> of the <m> SNP positions where both give one: the
//      list is shifted (...) or of another assembly than the reads";
//  -1  a SNP file, capture-region file or GC profile that cannot be read: "<path>: <reason>", then the message its
//      reader gives;
//  -1  where GC content is computed from sequences, a chrFiles folder that is not there or lacks the FASTA file
//      of a chromosome of the chromosome-length file (GenomeAnalyzer::sequencesReadable; checked again for the
//      analyzer's own chromosomes before a profile is computed, so no GC profile of missing sequences is written).
// The refused configuration values (the numeric keys, the values outside their meaning, inputFormat) and the
// -1 inputs from the chromosome-length file on are found before anything is counted. The steps it calls end
// the process themselves on unusable input.
// The run goes on after:
//   a SNP file of no line but empty ones: reported once, and the run is one without a SNP file;
//   a key of the configuration that no step reads: "Warning: unknown configuration key \"<key>\" in section
//      [<section>]; it is ignored", one for each, before anything is counted;
//   a count cache that was not counted with the run's settings: "..not using the count file <path>: <reason>",
//      and the reads are counted;
//   a count cache that cannot be written: one warning on standard error ("Warning: unable to write <path>:
//      <reason>; ...").
// A count cache ("_sample.cpn", looked for beside the sample file and then under the output prefix; "_ref.cpn"
// beside the control file and then in the output folder) is used only when it was counted with the run's
// settings (GenomeAnalyzer::countFileStands: the reads file as it is now, the format, the orientation, the
// windows and the chromosomes of the chromosome-length file, as the record "<cache>.settings" written with it
// says). New counts are kept under the output prefix
// (the sample's) or beside the control file, else in the output folder (the control's, for a control in a
// folder that cannot be written).
int main_ravlex(int argc, char* argv[]);

// Writes the usage text of the copy-number tool to standard error, the same two texts the driver
// prints after a wrong command line. The driver itself does not call it.
void help();

#endif
