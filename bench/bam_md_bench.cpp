// bam_md_bench [records]: calmd on a generated coordinate-sorted BAM of 100-base reads
// (2,000,000 by default) sampled from a generated 3-sequence reference with substitutions,
// small indels and clips, next to plain BAM read + write of the same file, in one run:
//   - read + write: every record read and written again as compressed BAM (one thread);
//   - calmd -b: MD and NM recomputed, compressed BAM out; target: within 1.5x of read + write;
//   - calmd -b -r: the same with base alignment quality; its cost per read is printed.
// calmd runs as the Corvane executable (standard output to a file). Scratch files go to
// $BENCH_DIR (default /tmp) and are removed at the end unless BENCH_KEEP is set.
#include "bam/faidx.h"
#include "bench_util.h"

#include <cstdlib>

namespace {

std::vector<std::string> make_reference(const std::string& path)
{
    const int64_t lens[3] = {12000000, 8000000, 5000000};
    std::vector<std::string> seqs;
    sim_rng s{3};
    for (int r = 0; r < 3; ++r) {
        std::string bases((size_t)lens[r], 'A');
        for (char& c : bases) c = "ACGT"[s.next() & 3];
        seqs.push_back(std::move(bases));
    }
    if (!bench_write_fasta(path, {{"chr1", &seqs[0]}, {"chr2", &seqs[1]}, {"chr3", &seqs[2]}}))
        bench_die("cannot write the FASTA file");
    if (fai_build(path.c_str()) != 0) bench_die("cannot index the FASTA file");
    return seqs;
}

// Coordinate-sorted reads over the three sequences: one substitution in 50 bases, one read in
// 20 with an indel of 1-3 bases, one in 10 with a soft clip; no MD or NM tags.
void write_bam(const std::string& path, const std::vector<std::string>& seqs, long n)
{
    std::vector<std::pair<std::string, uint32_t>> refs;
    for (int r = 0; r < 3; ++r) refs.push_back({"chr" + std::to_string(r + 1), (uint32_t)seqs[(size_t)r].size()});
    bench_bam_out out(path, refs, 0);
    bench_read rd;
    rd.mapq = 60;
    sim_rng s{11};
    int64_t total = 0;
    for (const std::string& q : seqs) total += (int64_t)q.size();
    long done = 0;
    for (int r = 0; r < 3; ++r) {
        const std::string& ref = seqs[(size_t)r];
        const long here = r < 2 ? (long)((double)n * (double)ref.size() / (double)total) : n - done;
        const double step = (double)(ref.size() - 200) / (double)here;
        for (long i = 0; i < here; ++i, ++done) {
            const int32_t pos = (int32_t)(i * step) + (int32_t)(s.next() % 3);
            std::string& seq = rd.seq;
            std::string& qual = rd.qual;
            std::vector<uint32_t>& cigar = rd.cigar;
            seq.clear();
            qual.clear();
            cigar.clear();
            int32_t x = pos;
            const unsigned kind = (unsigned)(s.next() % 20);
            int clip = kind < 2 ? 1 + (int)(s.next() % 8) : 0;
            if (clip) {
                cigar.push_back(bam_cigar_gen((uint32_t)clip, BAM_CIGAR_SOFT_CLIP));
                for (int k = 0; k < clip; ++k) seq += "ACGT"[s.next() & 3];
            }
            const int first = kind == 2 || kind == 3 ? 30 + (int)(s.next() % 40) : 100 - clip;
            auto copy = [&](int len) {
                for (int k = 0; k < len; ++k, ++x) {
                    char c = ref[(size_t)x];
                    if (s.next() % 50 == 0) c = "ACGT"[s.next() & 3];
                    seq += c;
                }
                cigar.push_back(bam_cigar_gen((uint32_t)len, BAM_CIGAR_MATCH));
            };
            copy(first);
            if (kind == 2) {  // deletion
                const int d = 1 + (int)(s.next() % 3);
                x += d;
                cigar.push_back(bam_cigar_gen((uint32_t)d, BAM_CIGAR_DEL));
                copy(100 - first);
            } else if (kind == 3) {  // insertion
                const int d = 1 + (int)(s.next() % 3);
                for (int k = 0; k < d; ++k) seq += "ACGT"[s.next() & 3];
                cigar.push_back(bam_cigar_gen((uint32_t)d, BAM_CIGAR_INS));
                copy(100 - first - d);
            }
            for (size_t k = 0; k < seq.size(); ++k) qual += (char)(k < 80 ? 30 + s.next() % 11 : 2 + s.next() % 39);
            rd.name = "read" + std::to_string(done);
            rd.tid = r;
            rd.pos = pos;
            rd.flag = (s.next() & 1) ? BAM_FLAG_REVERSE : 0;
            out.write(rd);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
    const std::string base = bench_path("bam_md_bench");
    const std::string fa = base + ".fa", bam = base + ".bam", copy = base + ".copy.bam", md = base + ".md.bam",
                      baq = base + ".baq.bam";
    const std::vector<std::string> seqs = make_reference(fa);
    write_bam(bam, seqs, n);
    std::printf("records: %ld coordinate-sorted 100-base reads on 25 Mb of reference\n", n);

    long count = 0;
    const bench_timing rw = bench_best_of(2, [&] { count = bench_copy_records(bam, copy); });
    const bench_timing plain = bench_best_of(2, [&] { bench_corvane({"calmd", "-b", bam, fa}, md); });
    const bench_timing with_baq = bench_time([&] { bench_corvane({"calmd", "-b", "-r", bam, fa}, baq); });

    bench_time_table("records/s", {{"BAM read + write", rw, (double)count},
                                   {"calmd -b (MD/NM)", plain, (double)count},
                                   {"calmd -b -r (BAQ)", with_baq, (double)count}});
    bench_ratio("calmd / read + write", plain, rw, "within 1.5");
    std::printf("BAQ cost per read: %.2f us (CPU, over calmd without BAQ)\n",
                (with_baq.cpu - plain.cpu) / (double)count * 1e6);
    bench_remove({fa, fa + ".fai", bam, copy, md, baq});  // kept for profiling the command on the same data
    return 0;
}
