// rmdup on single reads (-s, and -S for paired reads too): the kept read of each duplicate
// group and its place in the output, checked against a model of the rules over the records'
// own fields; and the flush of a long queue, which must not lose a duplicate at the position
// being flushed.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <tuple>

#include "commands/bam_rmdup.h"
#include "commands/rmdup_fixture.h"

namespace {

std::string summary_line(const std::string& lib, long long removed, long long checked)
{
    char buf[256];
    std::snprintf(buf, sizeof buf, "[bam_rmdupse_core] %lld / %lld = %.4lf in library '%s'\n", removed, checked,
                  (double)removed / (double)checked, lib.c_str());
    return buf;
}

struct expected_run {
    std::string records;
    std::string summary;
};

// Mapped reads (and with force_single paired ones too) of one library are duplicates when they
// start at the same position on the forward strand or end at the same position on the reverse
// strand; the first with the highest quality sum (masked to 31 bits) is kept. A kept forward
// read takes the place of the first of its group, a kept reverse read stays where it is.
expected_run expect_single(const std::vector<dup_rec>& recs, bool force_single)
{
    using key = std::tuple<std::string, int, bool, int64_t>;
    auto checked = [&](const dup_rec& r) { return !(r.flag & 4) && (force_single || !(r.flag & 1)); };
    auto key_of = [](const dup_rec& r) {
        const bool rev = (r.flag & 16) != 0;
        return key{dup_library(r), r.tid, rev, rev ? r.pos + cigar_ref_span(r.cigar) : r.pos};
    };
    std::map<key, size_t> best;
    std::map<std::string, std::pair<long long, long long>> libs;
    for (size_t i = 0; i < recs.size(); ++i) {
        const dup_rec& r = recs[i];
        if (!checked(r)) continue;
        auto& lib = libs[dup_library(r)];
        ++lib.second;
        auto it = best.find(key_of(r));
        if (it == best.end()) {
            best.emplace(key_of(r), i);
            continue;
        }
        ++lib.first;
        if ((dup_qual_sum(recs[it->second]) & 0x7fffffff) < (dup_qual_sum(r) & 0x7fffffff)) it->second = i;
    }
    std::map<key, bool> placed;
    std::vector<const dup_rec*> out;
    for (size_t i = 0; i < recs.size(); ++i) {
        const dup_rec& r = recs[i];
        if (!checked(r)) {
            out.push_back(&r);
            continue;
        }
        const key k = key_of(r);
        if (std::get<2>(k)) {
            if (best[k] == i) out.push_back(&r);
        } else if (!placed[k]) {
            placed[k] = true;
            out.push_back(&recs[best[k]]);
        }
    }
    expected_run e;
    e.records = dup_lines(out);
    for (auto& kv : libs) e.summary += summary_line(kv.first, kv.second.first, kv.second.second);
    return e;
}

TEST(RmdupSingle, KeepsTheBestReadOfEachGroupInItsPlace)
{
    for (uint64_t seed : {5, 6}) {
        scratch_dir dir;
        dup_data d = make_dup_data(seed, 120);
        const std::string in = dir.file("in.bam");
        sam_text_to_bam(d.sam(), in);
        for (bool force : {false, true}) {
            const std::string out = dir.file(force ? "S.bam" : "s.bam");
            cli_result r = cli_run({"rmdup", force ? "-S" : "-s", in, out});
            ASSERT_EQ(r.status, 0) << r.err;
            expected_run e = expect_single(d.recs, force);
            EXPECT_EQ(dup_records_of(out), e.records) << "seed " << seed << (force ? " -S" : " -s");
            EXPECT_EQ(r.err, e.summary);
            EXPECT_EQ(e.summary.find(" 0 / "), std::string::npos) << e.summary;
        }
    }
}

TEST(RmdupSingle, SmallCases)
{
    auto rec = [](const std::string& name, int flag, int pos, const std::string& cigar, char q) {
        dup_rec r;
        r.name = name, r.flag = flag, r.tid = 0, r.pos = pos, r.cigar = cigar;
        r.seq = std::string((size_t)cigar_sum(cigar, "MIS=X"), 'C');
        r.qual = std::string(r.seq.size(), q);
        r.rg = "rg2";
        return dup_line(r) + "\n";
    };
    // Sums 10 x 10, 10 x 30, 10 x 20.
    const std::string f1 = rec("f1", 0, 100, "10M", '+'), f2 = rec("f2", 0, 100, "10M", '?'),
                      f3 = rec("f3", 0, 100, "10M", '5');
    const std::string rev = rec("rv", 16, 100, "10M", '+'), other = rec("o", 0, 105, "10M", '+');
    // Reverse reads ending at 130 from different starts; the second is better.
    const std::string r1 = rec("r1", 16, 110, "20M", '+'), r2 = rec("r2", 16, 115, "5S15M", 'I');
    const std::string rf = rec("rf", 0, 110, "10M", '+');  // forward at the reverse read's start
    // Two backward steps end a read at 114 at 110: a duplicate of one ending there long before.
    const std::string b1 = rec("b1", 16, 100, "10M", '+'), bf = rec("bf", 0, 111, "10M", '+'),
                      b2 = rec("b2", 16, 114, "10M8B2M8B1S", 'I');
    struct small_case {
        const char* what;
        std::string records, kept, err;
    } cases[] = {
        {"the best forward read takes the first one's place", f1 + f2 + rev + f3 + other, f2 + rev + other,
         "[bam_rmdupse_core] 2 / 5 = 0.4000 in library 'lib2'\n"},
        {"the better reverse read stays in its place", r1 + rf + r2, rf + r2,
         "[bam_rmdupse_core] 1 / 3 = 0.3333 in library 'lib2'\n"},
        {"a read ending before its start meets a key from positions back", b1 + bf + b2, bf + b2,
         "[bam_rmdupse_core] 1 / 3 = 0.3333 in library 'lib2'\n"},
    };
    for (const small_case& k : cases) {
        scratch_dir dir;
        sam_text_to_bam(dup_header() + k.records, dir.file("in.bam"));
        cli_result r = cli_run({"rmdup", "-s", dir.file("in.bam"), dir.file("out.bam")});
        ASSERT_EQ(r.status, 0) << k.what << ": " << r.err;
        EXPECT_EQ(dup_records_of(dir.file("out.bam")), k.kept) << k.what;
        EXPECT_EQ(r.err, k.err) << k.what;
    }
}

// The queue is flushed inside a reference only once it holds more than 1048576 reads. When that
// happens at a position whose first forward read is still queued, a later better duplicate at
// that position must still replace it.
TEST(RmdupSingle, LongQueueFlushKeepsTheDuplicateAtThePosition)
{
    scratch_dir dir;
    const std::string in = dir.file("in.bam"), out = dir.file("out.bam");
    const int n = 1048576;
    {
        write_file(dir.file("h.sam"), dup_header());
        samfile* hs = samopen(dir.file("h.sam").c_str(), "r", nullptr);
        ASSERT_TRUE(hs && hs->header);
        samfile* fp = samopen(in.c_str(), "wb1", hs->header);
        ASSERT_TRUE(fp);
        bam1* b = bam_new1();
        auto put = [&](const char* name, int32_t pos, uint8_t qual) {
            const size_t l_name = std::strlen(name) + 1;
            b->core = bam1_core{
                0,  pos, (uint16_t)bam_reg2bin((uint32_t)pos, (uint32_t)pos + 1), 37, (uint8_t)l_name, 0, 1, 1, -1,
                -1, 0};
            ASSERT_EQ(bam_reserve1(b, (int32_t)(l_name + 4 + 1 + 1)), 0);
            std::memcpy(b->data, name, l_name);
            bam_cigar_set(bam1_cigar(b), 0, bam_cigar_gen(1, BAM_CIGAR_MATCH));
            bam1_seq(b)[0] = 0x10;
            bam1_qual(b)[0] = qual;
            b->data_len = (int32_t)(l_name + 4 + 1 + 1);
            b->l_aux = 0;
            ASSERT_GT(samwrite(fp, b), 0);
        };
        char name[16];
        for (int i = 0; i < n; ++i) {
            std::snprintf(name, sizeof name, "r%d", i);
            put(name, i, 30);
        }
        put("worse", n, 10);   // the queue reaches n + 1 entries
        put("better", n, 40);  // flushes up to position n
        bam_free1(b);
        ASSERT_EQ(samclose(fp), 0);
        samclose(hs);
    }
    char a0[] = "rmdup", a1[] = "-s";
    std::vector<char*> argv = {a0, a1, &const_cast<std::string&>(in)[0], &const_cast<std::string&>(out)[0], nullptr};
    int status = -1;
    std::string err = capture_stderr([&] { status = bam_rmdup(4, argv.data()); });
    ASSERT_EQ(status, 0) << err;
    EXPECT_EQ(err, "[bam_rmdupse_core] 1 / 1048578 = 0.0000 in library '\t'\n");
    samfile* fp = samopen(out.c_str(), "rb", nullptr);
    ASSERT_TRUE(fp && fp->header);
    bam1* b = bam_new1();
    long count = 0;
    std::string last;
    while (samread(fp, b) >= 0) {
        ++count;
        last = bam1_qname(b);
    }
    bam_free1(b);
    samclose(fp);
    EXPECT_EQ(count, n + 1);
    EXPECT_EQ(last, "better");
}

}  // namespace
